// Cluster groups, assignments and aliases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The seeded ids: dev 1, qa 2, stg 3, prod 4, lab 5.
constexpr uint64_t kDev = 1, kQa = 2, kStg = 3, kProd = 4, kLab = 5;

// Each test starts from the five seeded groups, acts through the inherited db_, and checks the
// result with the store's getters. Where a getter would leave out a row, such as a deleted group,
// the test reads the table with raw SQL through Count or Scalar.
class GroupsTest : public StoreTest {
 protected:
  // "name=order" of the active groups in GetGroups order.
  std::vector<std::string> Orders() {
    // A failed read is recorded without stopping the test. The loop then runs over an empty list,
    // so the error is never dereferenced and the caller's comparison fails as well.
    auto groups = db_->GetGroups();
    EXPECT_TRUE(groups.has_value());
    std::vector<std::string> out;
    for (const ClusterGroup& g : groups.value_or(std::vector<ClusterGroup>{})) {
      out.push_back(fmt::format("{}={}", g.name, g.order));
    }
    return out;
  }
  // Returns the new id, or 0 when creation failed. EXPECT is used because gtest's ASSERT macros
  // need a function that returns void.
  uint64_t Create(const std::string& name, const std::string& description = "") {
    auto g = db_->CreateGroup(name, description);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return g ? g->id : 0;
  }
};

TEST_F(GroupsTest, CustomGroupsArePlacedAfterTheHighestOrder) {
  auto first = db_->CreateGroup("team-a", "A");
  ASSERT_TRUE(first.has_value());
  // The highest seeded order is lab's 5, so the first custom group gets 5 + 1 = 6 and the next one
  // 7.
  EXPECT_EQ(first->order, 6);
  EXPECT_FALSE(first->is_predefined);
  EXPECT_FALSE(first->is_deleted);
  EXPECT_EQ(first->description, "A");
  EXPECT_GT(first->id, kLab);
  auto second = db_->CreateGroup("team-b", "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->order, 7);
  EXPECT_THAT(Orders(), ElementsAre("dev=1", "qa=2", "stg=3", "prod=4", "lab=5", "team-a=6", "team-b=7"));
}

// With nothing active there is no highest order to add to, and a new name then starts at 6, not at
// 1. Reviving a deleted name in the same state gives 1, so the two paths must stay separate.
TEST_F(GroupsTest, WithNoActiveGroupANewGroupGetsSix) {
  for (uint64_t id : {kDev, kQa, kStg, kProd, kLab}) ASSERT_TRUE(db_->DeleteGroup(id).has_value());
  auto g = db_->CreateGroup("only", "");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->order, 6);
}

// A predefined group is only marked as deleted and its row stays. Creating the same name again
// reactivates that row with the new description instead of inserting another.
TEST_F(GroupsTest, DeletingPredefinedQaRenumbersAndCreateRevivesTheSameRow) {
  uint64_t custom = Create("team");
  ASSERT_TRUE(db_->DeleteGroup(kQa).has_value());
  // Deletion closes the gap: the remaining orders 1, 3, 4, 5, 6 become 1 to 5, so team moves from
  // 6 to 5.
  EXPECT_THAT(Orders(), ElementsAre("dev=1", "stg=2", "prod=3", "lab=4", "team=5"));

  auto revived = db_->CreateGroup("qa", "new QA");
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->id, kQa);
  EXPECT_EQ(revived->description, "new QA");
  // The group does not return to its old place 2. It goes after the current highest order, 5 + 1 =
  // 6.
  EXPECT_EQ(revived->order, 6);
  EXPECT_TRUE(revived->is_predefined);
  EXPECT_FALSE(revived->is_deleted);
  EXPECT_THAT(Orders(), ElementsAre("dev=1", "stg=2", "prod=3", "lab=4", "team=5", "qa=6"));
  // The raw count includes deleted rows, so 1 shows that no second qa row was left behind the
  // active one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_groups WHERE name = 'qa'"), 1);
  (void)custom;
}

TEST_F(GroupsTest, RevivalWithNoActiveGroupGetsOne) {
  for (uint64_t id : {kDev, kQa, kStg, kProd, kLab}) ASSERT_TRUE(db_->DeleteGroup(id).has_value());
  auto revived = db_->CreateGroup("prod", "");
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->id, kProd);
  EXPECT_EQ(revived->order, 1);
}

TEST_F(GroupsTest, CreatingTheNameOfAnActiveGroupFailsAndWritesNothing) {
  // The count includes deleted rows too, so an insert would show up whatever its state.
  int64_t before = Count("SELECT COUNT(*) FROM cluster_groups");
  auto dup = db_->CreateGroup("prod", "again");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed: cluster_groups.name"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_groups"), before);
  // The stored description must survive: only a deleted row may be overwritten by CreateGroup, not
  // an active one.
  EXPECT_EQ(Scalar("SELECT description FROM cluster_groups WHERE id = 4"), "Production environments");
}

// Unlike a predefined group, a custom one loses its row, and the assignments to it go as well. The
// c3 assignment to dev is there to show that other groups' assignments are kept.
TEST_F(GroupsTest, DeletingACustomGroupRemovesItAndItsAssignments) {
  uint64_t team = Create("team");
  ASSERT_TRUE(db_->AssignClusterToGroup("c1", team).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("c2", team).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("c3", kDev).has_value());
  ASSERT_TRUE(db_->DeleteGroup(team).has_value());
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM cluster_groups WHERE id = {}", team)), 0);
  auto assignments = db_->GetAllClusterAssignments();
  ASSERT_TRUE(assignments.has_value());
  EXPECT_THAT(*assignments, ElementsAre(Pair("c3", kDev)));
}

TEST_F(GroupsTest, DeletingAnUnknownIdIsNotFoundAndRenumbersNothing) {
  // The orders are spread out first so that a renumbering would be visible. It would turn 3, 4, 5,
  // 10, 20 into 1 to 5.
  ASSERT_TRUE(db_->UpdateGroupOrder({{kDev, 10}, {kQa, 20}}).has_value());
  auto missing = db_->DeleteGroup(999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "record not found");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(Orders(), ElementsAre("stg=3", "prod=4", "lab=5", "dev=10", "qa=20"));
}

TEST_F(GroupsTest, DeletingAnAlreadyDeletedPredefinedGroupRenumbersAgain) {
  ASSERT_TRUE(db_->DeleteGroup(kStg).has_value());
  // After the first delete the orders are dev 1, qa 2, prod 3, lab 4. Moving dev to 30 leaves 2,
  // 3, 4, 30, which the second delete must close up to 1 to 4 although stg is already deleted.
  ASSERT_TRUE(db_->UpdateGroupOrder({{kDev, 30}}).has_value());
  ASSERT_TRUE(db_->DeleteGroup(kStg).has_value());
  EXPECT_THAT(Orders(), ElementsAre("qa=1", "prod=2", "lab=3", "dev=4"));
}

TEST_F(GroupsTest, UpdateGroupSetsOnlyTheGivenFields) {
  struct Case {
    const char* what;
    std::string name, description;
    std::string expect;  // "name|description" of prod afterwards
  };
  // The cases run in turn on the same prod row, so each expectation builds on the one before and
  // their order matters. An argument left empty keeps the stored value.
  const Case cases[] = {
      {"description only", "", "new desc", "prod|new desc"},
      {"name only", "production", "", "production|new desc"},
      {"both", "prd", "both changed", "prd|both changed"},
      {"neither", "", "", "prd|both changed"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->UpdateGroup(kProd, c.name, c.description).has_value()) << c.what;
    EXPECT_EQ(Scalar("SELECT name || '|' || description FROM cluster_groups WHERE id = 4"), c.expect) << c.what;
  }
  // A missing row is no error; a deleted row is updated too.
  EXPECT_TRUE(db_->UpdateGroup(999, "x", "y").has_value());
  // GetGroups leaves out deleted groups, so the changed description is read straight from the
  // table.
  ASSERT_TRUE(db_->DeleteGroup(kLab).has_value());
  ASSERT_TRUE(db_->UpdateGroup(kLab, "", "hidden").has_value());
  EXPECT_EQ(Scalar("SELECT description FROM cluster_groups WHERE id = 5"), "hidden");
}

TEST_F(GroupsTest, RenamingToAnActiveNameFailsButADeletedNameIsFree) {
  auto clash = db_->UpdateGroup(kProd, "dev", "");
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().message(), HasSubstr("UNIQUE constraint failed"));
  // Deleting dev is enough to free its name, even though a predefined group's row is kept.
  ASSERT_TRUE(db_->DeleteGroup(kDev).has_value());
  EXPECT_TRUE(db_->UpdateGroup(kProd, "dev", "").has_value());
}

TEST_F(GroupsTest, UpdateGroupOrderSkipsDeletedAndMissingGroups) {
  ASSERT_TRUE(db_->DeleteGroup(kQa).has_value());  // dev 1, stg 2, prod 3, lab 4
  // Deleted qa and unknown 777 are passed over without an error, while the entries around them
  // still take effect. Orders are stored as given: 0 is accepted and the gap before 9 is not
  // closed.
  ASSERT_TRUE(db_->UpdateGroupOrder({{kLab, 0}, {kQa, -5}, {777, 3}, {kDev, 9}}).has_value());
  EXPECT_THAT(Orders(), ElementsAre("lab=0", "stg=2", "prod=3", "dev=9"));
  // This is qa's order from before its deletion. Neither the delete nor the skipped -5 changed it.
  EXPECT_EQ(Scalar("SELECT sort_order FROM cluster_groups WHERE id = 2"), "2");
}

TEST_F(GroupsTest, UpdateGroupOrderRollsBackOnTheFirstFailure) {
  // The trigger makes one chosen update fail in the middle of the list. In SQLite, RAISE(ABORT)
  // undoes only the current statement, so the earlier change of dev to 50 goes away only if the
  // store rolls back its whole transaction.
  Sql("CREATE TRIGGER refuse_99 BEFORE UPDATE OF sort_order ON cluster_groups WHEN NEW.sort_order = 99 "
      "BEGIN SELECT RAISE(ABORT, 'order 99 refused'); END");
  auto failed = db_->UpdateGroupOrder({{kDev, 50}, {kQa, 99}, {kStg, 51}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "order 99 refused");
  EXPECT_THAT(Orders(), ElementsAre("dev=1", "qa=2", "stg=3", "prod=4", "lab=5"));
}

TEST_F(GroupsTest, AssigningTwiceKeepsOneRowWithTheSecondGroup) {
  ASSERT_TRUE(db_->AssignClusterToGroup("c1", kDev).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("c1", kProd).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_assignments WHERE cluster_name = 'c1'"), 1);
  auto group = db_->GetClusterGroup("c1");
  ASSERT_TRUE(group.has_value());
  // There are two layers: the outer one tells whether the query worked, the inner one whether the
  // cluster has an assignment.
  ASSERT_TRUE(group->has_value());
  EXPECT_EQ((*group)->name, "prod");
  // The group id is taken as given, even when no group has it.
  EXPECT_TRUE(db_->AssignClusterToGroup("c2", 4242).has_value());
}

TEST_F(GroupsTest, GetClusterGroupCases) {
  // The assignment is made before the delete to show that deleting a predefined group keeps its
  // assignments.
  ASSERT_TRUE(db_->AssignClusterToGroup("on-deleted", kQa).has_value());
  ASSERT_TRUE(db_->DeleteGroup(kQa).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("on-missing", 4242).has_value());

  auto none = db_->GetClusterGroup("unassigned");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto deleted = db_->GetClusterGroup("on-deleted");
  ASSERT_TRUE(deleted.has_value() && deleted->has_value());
  EXPECT_EQ((*deleted)->name, "qa");
  EXPECT_TRUE((*deleted)->is_deleted);

  auto missing = db_->GetClusterGroup("on-missing");
  ASSERT_TRUE(missing.has_value() && missing->has_value());
  // An assignment to an id without a row still yields a group, but one with id 0 and no name. A
  // present inner value therefore does not prove that the group exists.
  EXPECT_EQ((*missing)->id, 0u);
  EXPECT_EQ((*missing)->name, "");
}

TEST_F(GroupsTest, ClustersByGroupListDeletedAndMissingGroupsToo) {
  ASSERT_TRUE(db_->AssignClusterToGroup("a", kDev).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("b", kQa).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("c", kDev).has_value());
  ASSERT_TRUE(db_->AssignClusterToGroup("d", 4242).has_value());
  ASSERT_TRUE(db_->DeleteGroup(kQa).has_value());
  auto by_group = db_->GetClustersByGroup();
  ASSERT_TRUE(by_group.has_value());
  // Clusters are keyed by group name, not id. Cluster d points at an id without a row and so has
  // no name to go under, yet it is still listed.
  EXPECT_THAT(*by_group, ElementsAre(Pair("", ElementsAre("d")), Pair("dev", ElementsAre("a", "c")),
                                     Pair("qa", ElementsAre("b"))));
  ASSERT_TRUE(db_->RemoveClusterFromGroup("a").has_value());
  // Removing a cluster that has no assignment succeeds and changes nothing.
  ASSERT_TRUE(db_->RemoveClusterFromGroup("never-assigned").has_value());
  EXPECT_THAT(*db_->GetAllClusterAssignments(), ElementsAre(Pair("b", kQa), Pair("c", kDev), Pair("d", 4242u)));
}

TEST_F(GroupsTest, AliasesAreStoredExactlyAsPassed) {
  auto none = db_->GetClusterAlias("c1");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(db_->SetClusterAlias("c1", "Prod EU").has_value());
  ASSERT_TRUE(db_->SetClusterAlias("c1", "Prod EU 2").has_value());
  ASSERT_TRUE(db_->SetClusterAlias("c2", "").has_value());
  EXPECT_EQ(*db_->GetClusterAlias("c1"), "Prod EU 2");
  // Three calls leave two rows, because the second alias for c1 replaces the first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_aliases"), 2);
  EXPECT_THAT(*db_->GetAllClusterAliases(), ElementsAre(Pair("c1", "Prod EU 2"), Pair("c2", "")));

  ASSERT_TRUE(db_->DeleteClusterAlias("c1").has_value());
  ASSERT_TRUE(db_->DeleteClusterAlias("unknown").has_value());
  EXPECT_THAT(*db_->GetAllClusterAliases(), ElementsAre(Pair("c2", "")));
}

TEST_F(GroupsTest, NamesAreBoundNotSpliced) {
  // If this text were pasted into the SQL, its quote would end the literal and the rest would run
  // as a statement. Reading the groups afterwards also shows that the table still exists.
  const std::string hostile = "x'); DROP TABLE cluster_groups; --";
  ASSERT_TRUE(db_->CreateGroup(hostile, "d'q").has_value());
  ASSERT_TRUE(db_->SetClusterAlias(hostile, hostile).has_value());
  EXPECT_EQ(*db_->GetClusterAlias(hostile), hostile);
  // The new group has the highest order, so it comes last.
  EXPECT_EQ(db_->GetGroups()->back().name, hostile);
}

TEST(GroupJson, RecordsWriteTheirKeysInDeclaredOrder) {
  // The values are positional, so reordering the struct's fields would change what this test
  // builds.
  ClusterGroup g{3, "stg", "Staging <environments>", true, false, 3};
  JsonWriter w;
  g.ToJson(w);
  EXPECT_EQ(w.str(),
            R"({"id":3,"name":"stg","description":"Staging \u003cenvironments\u003e","isPredefined":true,)"
            R"("isDeleted":false,"order":3})");
  ClusterAssignment a{7, "c1", 3, g};
  // In channel mode the same description keeps its angle brackets unescaped, also inside the
  // nested group.
  JsonWriter wa(JsonMode::kChannel);
  a.ToJson(wa);
  EXPECT_EQ(wa.str(),
            R"({"id":7,"clusterName":"c1","groupId":3,"group":{"id":3,"name":"stg","description":)"
            R"("Staging <environments>","isPredefined":true,"isDeleted":false,"order":3}})");
  ClusterAlias alias{2, "c1", "one"};
  JsonWriter wl;
  alias.ToJson(wl);
  EXPECT_EQ(wl.str(), R"({"id":2,"clusterName":"c1","alias":"one"})");
}

}  // namespace
}  // namespace halcyra::db::testing
