// AWSProvider's profiles and files without a server: the listing (hidden
// application profiles, SSO sessions, the fallback), regions, the
// configuration cache, start URL normal forms and session names, the token
// cache files at load and at invalidation, the preferred role, the checks
// on names that become INI sections, ensureSSOProfile, and both start-up
// migrations (the EKS exec one checked with kubectl).
#include <sys/stat.h>

#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/aws/config.h"
#include "cloud/aws_provider.h"
#include "common/json_writer.h"
#include "support/aws_peers.h"

namespace halcyra::cloud {
namespace {

using halcyra::testing::ScopedHome;
namespace fs = std::filesystem;

// Gives the provider a fresh AWSSharedState, so SSO tokens that one provider loads or drops are
// not seen by the next one. The other options keep their defaults.
AWSProviderOptions Isolated() {
  AWSProviderOptions o;
  o.shared = std::make_shared<AWSSharedState>();
  return o;
}

// Encodes the whole listing as one string, so a comparison also covers the order of the profiles,
// the order of the keys and which keys are left out, such as "region" for a profile without one.
std::string ListingJson(const AWSProvider& provider) {
  auto profiles = provider.ListProfiles();
  EXPECT_TRUE(profiles);
  boost::json::array out;
  for (const auto& p : *profiles) out.push_back(p.ToJson());
  return EncodeJson(out, JsonMode::kChannel);
}

// Returns the permission bits, or 0 when stat fails, so a missing file cannot pass for one with
// mode 0600 or 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The large case traces where a region comes from. "sso" has none and takes sso_region of its
// session, eu-central-1; "sso-own-region" keeps its own ap-south-1 over that. "lost" names a
// session that does not exist: it still counts as SSO but has no start URL. "default" is in both
// files and is listed once, with source config, while "onlycreds" shows that sections found in the
// credentials file alone come last.
TEST(AwsProfiles, ListingOfBothFiles) {
  struct Case {
    const char* name;
    // A nullptr means the file is not created, which is a different start from an empty file.
    const char* config;
    const char* credentials;
    const char* want;
  } cases[] = {
      {"no files", nullptr, nullptr, R"([{"name":"default","isSso":false,"source":""}])"},
      {"both files, hidden profiles and sessions",
       "[default]\nregion = eu-west-1\n"
       "[profile sso]\nsso_session = corp\nsso_account_id = 111111111111\n"
       "[profile sso-own-region]\nsso_session = corp\nregion = ap-south-1\n"
       "[profile lost]\nsso_session = missing\nregion = us-west-1\n"
       "[profile inline]\nsso_start_url = https://inline.awsapps.com/start\nsso_region = us-east-2\n"
       "[profile role]\nrole_arn = arn:aws:iam::222222222222:role/x\naws_account_id = 222222222222\n"
       "[profile halcyra-sso-111111111111-Admin]\nsso_session = corp\n"
       "[profile halcyra-backup-original-default]\nregion = eu-west-1\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n",
       "[default]\naws_access_key_id = A\n[onlycreds]\naws_access_key_id = B\n"
       "[halcyra-backup-original-default]\naws_access_key_id = C\n",
       R"([{"name":"default","region":"eu-west-1","isSso":false,"source":"config"},)"
       R"({"name":"sso","region":"eu-central-1","accountId":"111111111111","isSso":true,"ssoSession":"corp","ssoStartUrl":"https://corp.awsapps.com/start","source":"config"},)"
       R"({"name":"sso-own-region","region":"ap-south-1","isSso":true,"ssoSession":"corp","ssoStartUrl":"https://corp.awsapps.com/start","source":"config"},)"
       R"({"name":"lost","region":"us-west-1","isSso":true,"ssoSession":"missing","source":"config"},)"
       R"({"name":"inline","region":"us-east-2","isSso":true,"ssoStartUrl":"https://inline.awsapps.com/start","source":"config"},)"
       R"({"name":"role","accountId":"222222222222","roleArn":"arn:aws:iam::222222222222:role/x","isSso":false,"source":"config"},)"
       R"({"name":"onlycreds","isSso":false,"source":"credentials"}])"},
      {"a name with and without the prefix is listed twice", "[profile x]\nregion = a\n[x]\nregion = b\n", nullptr,
       R"([{"name":"x","region":"a","isSso":false,"source":"config"},{"name":"x","region":"b","isSso":false,"source":"config"}])"},
      {"an unparsable config contributes nothing", "[broken\n", "[creds]\naws_access_key_id = A\n",
       R"([{"name":"creds","isSso":false,"source":"credentials"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the files of one case do not reach the next.
    ScopedHome home;
    if (c.config) home.Write(".aws/config", c.config);
    if (c.credentials) home.Write(".aws/credentials", c.credentials);
    // Built after the files are in place, because the constructor already works on them: the
    // start-up migrations tested below run there.
    AWSProvider provider(Isolated());
    EXPECT_EQ(ListingJson(provider), c.want);
  }
}

TEST(AwsProfiles, RegionsAndTheConfigurationCache) {
  ScopedHome home;
  AWSProvider empty(Isolated());
  // With no files at all, even an unknown profile name gets the us-east-1 fallback and not an
  // error.
  EXPECT_EQ(empty.GetProfileRegion("anything"), "us-east-1");

  home.Write(".aws/config", "[profile a]\nregion = eu-west-3\n[profile b]\n");
  home.Write(".aws/credentials", "[a]\naws_access_key_id = K\naws_secret_access_key = S\n");
  AWSProvider provider(Isolated());
  EXPECT_EQ(provider.GetProfileRegion("a"), "eu-west-3");
  // Profile b exists but sets no region, and ends at the same fallback as an unknown profile.
  EXPECT_EQ(provider.GetProfileRegion("b"), "us-east-1");

  // An empty region asks for the profile's own one, and a given region wins over it. Both calls
  // name profile "a" yet must differ, eu-west-3 against us-east-1, so a cache keyed by the profile
  // name alone would fail here.
  auto own = provider.GetConfig(Context::Background(), "a", "");
  auto given = provider.GetConfig(Context::Background(), "a", "us-east-1");
  ASSERT_TRUE(own && given);
  EXPECT_EQ(own->region, "eu-west-3");
  EXPECT_EQ(given->region, "us-east-1");
  // Cached for life: a changed file does not change the answer.
  home.Write(".aws/config", "[profile a]\nregion = sa-east-1\n");
  // The file now says sa-east-1, so eu-west-3 can come only from the cached configuration.
  EXPECT_EQ(provider.GetConfig(Context::Background(), "a", "")->region, "eu-west-3");
  // The keys come from [a] in the credentials file and the region from [profile a] in the config
  // file: the two section spellings name one profile.
  auto creds = own->credentials->Retrieve(Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "K");

  // The region is checked even though profile "a" itself loads. The error wraps the reason with
  // the profile name and quotes the refused value.
  auto bad = provider.GetConfig(Context::Background(), "a", "Evil.Region");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to load AWS config for profile a: invalid region: \"Evil.Region\"");
}

// The fragment goes first and then one trailing slash, in that order: "start/#/" loses "#/" to
// become "start/", and then "start". Only one slash is cut, so "start//" keeps one. The scheme is
// lowered but the host keeps its case, a query survives, a space in the path becomes %20, and an
// existing %2F is not decoded into a slash.
TEST(AwsSSONames, NormalisedStartURLs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://corp.awsapps.com/start", "https://corp.awsapps.com/start"},
      {"https://corp.awsapps.com/start/", "https://corp.awsapps.com/start"},
      {"https://corp.awsapps.com/start#/", "https://corp.awsapps.com/start"},
      {"https://corp.awsapps.com/start/#/", "https://corp.awsapps.com/start"},
      {"https://corp.awsapps.com/start//", "https://corp.awsapps.com/start/"},
      {"HTTPS://Corp.AwsApps.com/start", "https://Corp.AwsApps.com/start"},
      {"https://corp.awsapps.com/start?x=1#frag", "https://corp.awsapps.com/start?x=1"},
      {"https://corp.awsapps.com/my start/", "https://corp.awsapps.com/my%20start"},
      {"https://corp.awsapps.com/a%2Fb/", "https://corp.awsapps.com/a%2Fb"},
      {"https://user@corp.awsapps.com:8443/start/", "https://user@corp.awsapps.com:8443/start"},
      {"https://corp.awsapps.com", "https://corp.awsapps.com"},
      {"https://corp.awsapps.com/", "https://corp.awsapps.com"},
      {"corp/start/", "corp/start"},
      // Not URLs to Go's parser: one "#" and then one "/" are cut.
      {"https://co rp.com/start/#", "https://co rp.com/start"},
      {"https://corp.com:port/start/", "https://corp.com:port/start"},
      {"https://corp.com/%zz/#", "https://corp.com/%zz"},
      {":nothing/", ":nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeStartURL(c.in), c.want);
  }
  // The name is built from the normalised URL, so two spellings of one portal share a session
  // section and a token cache file.
  std::string name = halcyraSSOSessionName("https://corp.awsapps.com/start/#/");
  EXPECT_EQ(name, halcyraSSOSessionName("https://corp.awsapps.com/start"));
  // The prefix "halcyra-sso-" has 12 characters and a SHA-1 in hex has 40, which gives 52.
  EXPECT_EQ(name.size(), 52u);
  // Pins the exact scheme. With another hash or prefix, session sections and cache files already
  // on disk would no longer be found under the computed name.
  EXPECT_EQ(name, "halcyra-sso-" + aws::Sha1Hex("https://corp.awsapps.com/start"));
}

// In the first two role rows the pick passes over "Dev", although it is listed earlier. With no
// preferred name in the list the first role is taken, and an empty list gives an empty string,
// which callers must tell from a role.
TEST(AwsSSONames, PreferredRoleAndProfileNames) {
  struct RoleCase {
    std::vector<std::string> roles;
    const char* want;
  } roles[] = {
      {{"Dev", "ReadOnlyAccess", "AdministratorAccess"}, "ReadOnlyAccess"},
      {{"Dev", "AWSAdministratorAccess", "ReadOnly"}, "AWSAdministratorAccess"},
      {{"Dev", "Ops"}, "Dev"},
      {{"viewer-READONLY"}, "viewer-READONLY"},
      {{}, ""},
  };
  for (const auto& c : roles) EXPECT_EQ(preferredSSORole(c.roles), c.want);

  // The name ends up in an INI section header, so the parts are restricted: an account is twelve
  // digits (eleven digits fail, and so do eleven digits and a letter), and a role may hold the
  // punctuation of the first row but no bracket or newline. The last row's role fails for its
  // length.
  struct NameCase {
    const char* account;
    const char* role;
    const char* want;  // the name, or the error
    bool ok;
  } names[] = {
      {"123456789012", "Admin+x=y,z.a@b_c-d", "halcyra-sso-123456789012-Admin+x=y,z.a@b_c-d", true},
      {"12345678901", "Admin", "invalid account id \"12345678901\"", false},
      {"12345678901a", "Admin", "invalid account id \"12345678901a\"", false},
      {"123456789012", "Admin]\n[default", "invalid role name \"Admin]\\n[default\"", false},
      {"123456789012", "", "invalid role name \"\"", false},
      {"123456789012", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr, false},
  };
  for (const auto& c : names) {
    auto name = SSOProfileName(c.account, c.role);
    EXPECT_EQ(name.has_value(), c.ok) << c.account << " " << c.role;
    // A row with a null text checks only that the input is refused, not the wording.
    if (c.want) {
      // One column serves both outcomes. In the errors the offending value is quoted and escaped,
      // so the newline in "Admin]\n[default" shows as a backslash and an n, and the message stays
      // on one line.
      EXPECT_EQ(name ? *name : name.error().message(), c.want);
    }
  }
}

// Each file but the first fails for a different reason, so a loader that drops one of its checks
// lists a second session and breaks the size check.
TEST(AwsSSOTokenCache, LoadSkipsWhatIsNotAValidToken) {
  ScopedHome home;
  // This is 2026-09-21T14:13:20Z. It lies between the two expiry times used below, so the token of
  // 2027 is valid and the one of 2026-01-01 is expired whatever the machine's date is.
  FakeClock clock(Time::FromUnix(1790000000));
  // The doubled braces are literal braces to fmt. The expiry appears in the access token as well
  // as in expiresAt.
  auto token = [](const char* url, const char* expires) {
    return fmt::format(R"({{"startUrl":"{}","region":"eu-west-1","accessToken":"tok-{}","expiresAt":"{}"}})", url,
                       expires, expires);
  };
  // The URL in the file ends in a slash, while the session is reported without it: tokens are
  // stored under the normal form.
  home.Write(".aws/sso/cache/a-valid.json", token("https://valid.awsapps.com/start/", "2027-01-15T08:00:00Z"));
  home.Write(".aws/sso/cache/b-expired.json", token("https://expired.awsapps.com/start", "2026-01-01T00:00:00Z"));
  home.Write(".aws/sso/cache/c-bad-time.json", token("https://badtime.awsapps.com/start", "tomorrow"));
  // A client registration shares this directory and has an expiry in the future, but no start URL
  // and no access token, so it must not count as a sign-in.
  home.Write(".aws/sso/cache/d-registration.json", R"({"clientId":"c","clientSecret":"s","expiresAt":"2027-01-15T08:00:00Z"})");
  // A directory whose name ends in .json, with a good token inside. It would show up if the loader
  // followed the name into the directory.
  home.Write(".aws/sso/cache/e-dir.json/inner.json", token("https://indir.awsapps.com/start", "2027-01-15T08:00:00Z"));
  // The content is a valid token; the extension alone keeps it out.
  home.Write(".aws/sso/cache/f-not-json.txt", token("https://txt.awsapps.com/start", "2027-01-15T08:00:00Z"));
  home.Write(".aws/sso/cache/g-garbage.json", "{not json");
  AWSProviderOptions options = Isolated();
  // The provider gets a pointer, so the clock is declared before it and outlives it.
  options.clock = &clock;
  AWSProvider provider(options);
  auto sessions = provider.GetSSOSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  // The exact JSON also pins that the access token is not among the fields handed out.
  EXPECT_EQ(EncodeJson((*sessions)[0].ToJson(), JsonMode::kChannel),
            fmt::format(R"({{"startUrl":"https://valid.awsapps.com/start","region":"eu-west-1","expiresAt":{},"isValid":true}})",
                        Time::ParseRFC3339("2027-01-15T08:00:00Z")->UnixMillis()));
  EXPECT_EQ((*sessions)[0].startUrl, "https://valid.awsapps.com/start");
  EXPECT_EQ((*sessions)[0].expiresAt, Time::ParseRFC3339("2027-01-15T08:00:00Z")->UnixMillis());
  EXPECT_TRUE((*sessions)[0].isValid);

  // Invalidation forgets the token and removes every file of its keys, but
  // leaves other files.
  home.Write(".aws/config", "[profile halcyra-sso-legacy]\nsso_start_url = https://valid.awsapps.com/start/#\n"
                            "sso_region = eu-west-1\n");
  // A cache file is named after its key, so one portal can have several files: one for the
  // spelling in the legacy profile, one for the normal form and, below, one for the session name.
  // The expiry "x" does no harm, since these files are only checked for existence.
  for (const char* key : {"https://valid.awsapps.com/start/#", "https://valid.awsapps.com/start"}) {
    ASSERT_TRUE(writeSSOTokenCache(key, *ssoTokenCache::Decode(token("https://valid.awsapps.com/start", "x"))));
  }
  ASSERT_TRUE(writeSSOTokenCache(halcyraSSOSessionName("https://valid.awsapps.com/start"),
                                 *ssoTokenCache::Decode(token("https://valid.awsapps.com/start", "x"))));
  // The URL is given in a spelling that none of the files uses. The legacy profile was written
  // after the provider was built, so its key can be found only if invalidation reads the config
  // file at the time of the call.
  EXPECT_TRUE(provider.InvalidateSSOSession("https://valid.awsapps.com/start/"));
  // With no token left the call fails; it does not return an empty list.
  EXPECT_FALSE(provider.GetSSOSessions());
  for (const char* key : {"https://valid.awsapps.com/start/#", "https://valid.awsapps.com/start"}) {
    EXPECT_FALSE(fs::exists(aws::SSOCacheFile(home.path(), key))) << key;
  }
  EXPECT_FALSE(fs::exists(aws::SSOCacheFile(home.path(), halcyraSSOSessionName("https://valid.awsapps.com/start"))));
  // This name is not derived from a key, so the file stays on disk although its token was for the
  // same portal.
  EXPECT_TRUE(fs::exists(home.path() + "/.aws/sso/cache/a-valid.json"));
  // Signing out of a portal that was never signed in to succeeds.
  EXPECT_TRUE(provider.InvalidateSSOSession("https://never.awsapps.com/start"));
}

TEST(AwsSSOProfiles, EnsureSSOProfileWritesTheSessionAndKeepsTheRest) {
  ScopedHome home;
  // The profile starts with inline SSO keys and one unrelated key. The SSO keys must go, as the
  // session section replaces them, while output = json, the leading comment and [default] must
  // stay.
  const std::string before =
      "# mine\n[default]\nregion = eu-west-1\n\n"
      "[profile halcyra-sso-123456789012-Admin]\nsso_start_url = https://old\nsso_region = x\n"
      "sso_registration_scopes = y\noutput = json\n";
  home.Write(".aws/config", before);
  ::chmod((home.path() + "/.aws/config").c_str(), 0640);
  AWSProvider provider(Isolated());
  // The trailing slash tells two uses of the URL apart: the session name is hashed from the normal
  // form, but sso_start_url is written as given.
  const std::string url = "https://corp.awsapps.com/start/";
  ASSERT_TRUE(provider.ensureSSOProfile("halcyra-sso-123456789012-Admin", url, "eu-central-1", "123456789012", "Admin"));
  std::string session = halcyraSSOSessionName(url);
  // Compares the whole file, so the place of the new keys counts too: they follow the kept output
  // key, and the new session section is appended at the end.
  EXPECT_EQ(home.Read(".aws/config"),
            "# mine\n[default]\nregion = eu-west-1\n\n"
            "[profile halcyra-sso-123456789012-Admin]\noutput = json\nsso_session = " + session +
                "\nsso_account_id = 123456789012\nsso_role_name = Admin\nregion = eu-central-1\n\n"
                "[sso-session " + session +
                "]\nsso_start_url = https://corp.awsapps.com/start/\nsso_region = eu-central-1\n"
                "sso_registration_scopes = sso:account:access\n");
  // The rewrite keeps the mode of an existing file and does not force 0600 on it.
  EXPECT_EQ(ModeOf(home.path() + "/.aws/config"), 0640u);
  std::string once = home.Read(".aws/config");
  // A second call must not repeat keys or add another session section.
  ASSERT_TRUE(provider.ensureSSOProfile("halcyra-sso-123456789012-Admin", url, "eu-central-1", "123456789012", "Admin"));
  EXPECT_EQ(home.Read(".aws/config"), once) << "idempotent";

  // Refusals leave the file's bytes as they are.
  struct Bad {
    // Each row spoils one thing: an account that is not twelve digits, a bracket in the role, a
    // newline in the URL or the region that would start a new line in the file, and a profile name
    // not built from the account and the role.
    const char* profile;
    const char* url;
    const char* region;
    const char* account;
    const char* role;
  } bad[] = {
      {"halcyra-sso-1-x", "https://a", "eu-west-1", "1", "x"},
      {"halcyra-sso-123456789012-a]b", "https://a", "eu-west-1", "123456789012", "a]b"},
      {"halcyra-sso-123456789012-Admin", "https://a\n[default]", "eu-west-1", "123456789012", "Admin"},
      {"halcyra-sso-123456789012-Admin", "https://a", "eu-west-1\nx", "123456789012", "Admin"},
      {"mine", "https://a", "eu-west-1", "123456789012", "Admin"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(provider.ensureSSOProfile(b.profile, b.url, b.region, b.account, b.role)) << b.profile;
  }
  EXPECT_EQ(home.Read(".aws/config"), once);

  // A config that cannot be parsed is reported with the offending line and left alone; rewriting
  // it would lose what the user has there.
  home.Write(".aws/config", "[unclosed\n");
  auto broken = provider.ensureSSOProfile("halcyra-sso-123456789012-Admin", url, "eu-central-1", "123456789012", "Admin");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("unclosed section: [unclosed"), std::string::npos);
  EXPECT_EQ(home.Read(".aws/config"), "[unclosed\n");

  // A new config file is 0600.
  fs::remove(home.path() + "/.aws/config");
  ASSERT_TRUE(provider.ensureSSOProfile("halcyra-sso-123456789012-Admin", url, "eu-central-1", "123456789012", "Admin"));
  EXPECT_EQ(ModeOf(home.path() + "/.aws/config"), 0600u);
}

// Three profiles share one start URL. The first is complete and moves to a session; the second has
// no sso_role_name and stays inline; the third lacks the application's prefix and is not touched.
TEST(AwsMigrations, LegacyInlineProfilesMoveToSessions) {
  ScopedHome home;
  const std::string url = "https://corp.awsapps.com/start#/";
  home.Write(".aws/config",
             "[profile halcyra-sso-123456789012-Admin]\nsso_start_url = " + url +
                 "\nsso_region = eu-west-1\nsso_account_id = 123456789012\nsso_role_name = Admin\n\n"
                 "[profile halcyra-sso-123456789012-NoRole]\nsso_start_url = " + url +
                 "\nsso_region = eu-west-1\nsso_account_id = 123456789012\n\n"
                 "[profile mine]\nsso_start_url = " + url + "\n");
  auto legacy = aws::IniFile::Parse(home.Read(".aws/config"));
  // Both profiles with the prefix count as legacy, including the one that cannot be migrated.
  ASSERT_EQ(legacyHalcyraInlineProfiles(*legacy).size(), 2u);
  // The lookup takes the normalised URL but returns the spellings in the file, because those name
  // the cache files. There is one entry per profile, so duplicates remain.
  EXPECT_EQ(legacyHalcyraInlineProfileCacheKeys(*legacy, "https://corp.awsapps.com/start"),
            (std::vector<std::string>{url, url}));
  // This provider has no FakeClock, so the expiry is far ahead to keep the token valid on a real
  // one.
  ssoTokenCache record{url, "eu-west-1", "tok", "2099-01-01T00:00:00Z", "", "", "", ""};
  ASSERT_TRUE(writeSSOTokenCache(url, record));

  // Building the provider runs the migration, so the config and the token record must be on disk
  // before this line.
  AWSProvider provider(Isolated());
  auto after = aws::IniFile::Parse(home.Read(".aws/config"));
  ASSERT_TRUE(after);
  std::string session = halcyraSSOSessionName(url);
  EXPECT_EQ(after->Get("profile halcyra-sso-123456789012-Admin", "sso_session"), session);
  EXPECT_FALSE(after->HasKey("profile halcyra-sso-123456789012-Admin", "sso_start_url"));
  // The session keeps the URL as the profile had it, "#/" included, although its name is hashed
  // from the normal form.
  EXPECT_EQ(after->Get("sso-session " + session, "sso_start_url"), url);
  EXPECT_EQ(after->Get("profile halcyra-sso-123456789012-NoRole", "sso_start_url"), url) << "not migrated";
  EXPECT_EQ(after->Get("profile mine", "sso_start_url"), url) << "not ours";
  // The token is copied under the session's key, field for field. Without the copy the moved
  // profile would point to a session with no token, and the user would have to sign in again.
  auto copied = readSSOTokenCache(session);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->Encode(), record.Encode());
  // The token was loaded under the normalised start URL.
  auto sessions = provider.GetSSOSessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ((*sessions)[0].startUrl, "https://corp.awsapps.com/start");
}

TEST(AwsMigrations, ImportedEksExecUsersBecomeNonInteractive) {
  ScopedHome home;
  // A user is changed when its command is aws, with or without a path, its args are eks get-token,
  // and its context or cluster is named by an EKS ARN. "bare" qualifies by its cluster and already
  // has a mode that must be replaced. "other-tool" fails by its command, "not-get-token" by its
  // args and "not-eks" by its names.
  const std::string kubeconfig =
      "apiVersion: v1\nkind: Config\nclusters:\n"
      "- name: arn:aws:eks:eu-west-1:123456789012:cluster/a\n  cluster:\n    server: https://a.example\n"
      "contexts:\n"
      "- name: arn:aws:eks:eu-west-1:123456789012:cluster/a\n  context:\n    cluster: arn:aws:eks:eu-west-1:123456789012:cluster/a\n    user: full-path\n"
      "- name: by-cluster\n  context:\n    cluster: arn:aws:eks:eu-west-1:123456789012:cluster/a\n    user: bare\n"
      "- name: arn:aws:eks:x:1:cluster/other\n  context:\n    cluster: c\n    user: other-tool\n"
      "- name: arn:aws:eks:x:1:cluster/never\n  context:\n    cluster: c\n    user: not-get-token\n"
      "- name: plain\n  context:\n    cluster: c\n    user: not-eks\n"
      "users:\n"
      "- name: full-path\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      command: /usr/local/bin/aws\n      args: [eks, get-token, --cluster-name, a]\n      env:\n"
      "      - name: AWS_PROFILE\n        value: halcyra-sso-123456789012-Admin\n      unknownField: kept\n"
      "- name: bare\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: aws\n"
      "      args: [eks, get-token]\n      interactiveMode: IfAvailable\n"
      "- name: other-tool\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      command: aws-iam-authenticator\n      args: [eks, get-token]\n"
      "- name: not-get-token\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      command: aws\n      args: [eks, token]\n"
      "- name: not-eks\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      command: aws\n      args: [eks, get-token]\n";
  home.Write(".kube/halcyra-clusters", kubeconfig);
  { AWSProvider provider(Isolated()); }
  // Reading the result through kubectl also shows that the rewritten file is still a kubeconfig it
  // accepts.
  auto view = halcyra::testing::RunTool(
      {"kubectl", "config", "view", "--kubeconfig", home.path() + "/.kube/halcyra-clusters", "-o",
       "jsonpath={range .users[*]}{.name}={.user.exec.interactiveMode};{end}"});
  ASSERT_EQ(view.exit_code, 0) << view.err;
  // kubectl lists users by name and shows its own default for v1beta1.
  EXPECT_EQ(view.out, "bare=Never;full-path=Never;not-eks=IfAvailable;not-get-token=IfAvailable;other-tool=IfAvailable;");
  std::string written = home.Read(".kube/halcyra-clusters");
  // A field outside the kubeconfig schema survives, so the rewrite may not drop what it does not
  // know.
  EXPECT_NE(written.find("unknownField: kept"), std::string::npos);
  // kubectl shows a default for users without the field, so the bytes are counted as well. Two
  // hits mean that just the two EKS users were given a mode.
  size_t nevers = 0;
  for (size_t at = written.find("interactiveMode: Never"); at != std::string::npos;
       at = written.find("interactiveMode: Never", at + 1)) {
    ++nevers;
  }
  EXPECT_EQ(nevers, 2u) << written;

  // Nothing left to change: the file is not rewritten.
  auto mtime = fs::last_write_time(home.path() + "/.kube/halcyra-clusters");
  // Equal bytes alone could also come from writing the same content again; the modification time
  // rules that out.
  std::string bytes = home.Read(".kube/halcyra-clusters");
  { AWSProvider again(Isolated()); }
  EXPECT_EQ(home.Read(".kube/halcyra-clusters"), bytes);
  EXPECT_EQ(fs::last_write_time(home.path() + "/.kube/halcyra-clusters"), mtime);

  AWSProvider provider(Isolated());
  auto ids = provider.GetImportedClusterIDs();
  ASSERT_TRUE(ids);
  // The file has one entry under clusters but five contexts, so the IDs are not taken from the
  // clusters list.
  EXPECT_EQ(ids->size(), 5u);
  fs::remove(home.path() + "/.kube/halcyra-clusters");
  // With the file gone the call fails instead of returning an empty list.
  EXPECT_FALSE(provider.GetImportedClusterIDs());
}

}  // namespace
}  // namespace halcyra::cloud
