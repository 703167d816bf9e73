// SSO sign-in, accounts, roles and activation against our fake of SSO OIDC
// and the SSO portal (first checked with boto3's clients), with moto behind
// STS and the AWS CLI as the oracle of every file we write:
//   - the device flow on an injected clock: pending, slow_down (+5 s for
//     the rest of the sign-in), success; the default and given intervals;
//     expiry; the browser stand-in gets only https addresses;
//   - the token cache files (mode, keys, the legacy inline profile's key);
//   - accounts and roles over several pages, the preferred role, which
//     failures are reported as faults;
//   - ensureSSOProfile + our token cache, read by `aws sts
//     get-caller-identity --profile halcyra-sso-...`; activation over the
//     default profile and deactivation, read by the CLI and by botocore,
//     for a table of starting files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/aws/config.h"
#include "cloud/aws/ini.h"
#include "cloud/aws_provider.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "logger/logger.h"
#include "api/api_fixtures.h"
#include "support/aws_peers.h"
#include "support/eventually.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::FakeSSO;
using halcyra::testing::MotoServer;
using halcyra::testing::RunTool;
using halcyra::testing::ScopedHome;
using LogCapture = halcyra::api::testing::LogCapture;
namespace fs = std::filesystem;

// The trailing slash is deliberate: the token table is keyed by the URL without it, so calls with
// this constant also test the normalisation.
constexpr const char* kStartURL = "https://corp.awsapps.com/start/";
// Twelve digits, as SSOProfileName demands, and the same account that appears in the ARNs moto
// returns.
constexpr const char* kAccount = "123456789012";

// stat follows symbolic links, so for a linked config this is the mode of the real file. A missing
// file gives 0, which matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Counts one operation in the fake's request log; the tests use it to see polls and pages.
size_t Count(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
}

class AwsSsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns before anything is changed, so TearDown must cope with a SetUp that did not finish.
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(sso.Start());
    // Points the SSO clients of this process at the fake. The address is taken after Start().
    setenv("AWS_ENDPOINT_URL_SSO", sso.endpoint().c_str(), 1);
    setenv("AWS_ENDPOINT_URL_SSO_OIDC", sso.endpoint().c_str(), 1);
    // Browser stand-in on PATH: records its arguments.
    bin = home.path() + "/bin";
    fs::create_directories(bin);
    // Appends one argument per line, so a single call with one address leaves that address and a
    // newline.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << home.path() << "/opened\"\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    // old_path is still empty when SetUp skipped, and then PATH was not touched.
    if (!old_path.empty()) setenv("PATH", old_path.c_str(), 1);
  }
  // Hands out the test's own token table. Without a clock argument the choice of clock is left to
  // the provider.
  AWSProviderOptions Options(Clock* clock = nullptr) {
    AWSProviderOptions o;
    o.shared = shared;
    o.clock = clock;
    return o;
  }
  std::string Opened() { return home.Read("opened"); }

  ScopedHome home;
  FakeSSO sso;
  std::shared_ptr<AWSSharedState> shared = std::make_shared<AWSSharedState>();
  std::string bin, old_path;
};

// Checks the fake itself with boto3's clients. Otherwise the provider and the fake could agree
// with each other on a protocol that real clients do not speak.
TEST_F(AwsSsoTest, FakeSpeaksWhatBoto3Expects) {
  auto check = RunTool({halcyra::testing::PythonProgram(),
                        std::string(HALCYRA_SOURCE_DIR) + "/tests/support/aws/check_fake_sso.py",
                        std::to_string(sso.port())});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

// Waits until the login thread sleeps, checks it does not poll before
// `interval` has passed, then lets that interval pass.
void ExpectPollAfter(FakeClock& clock, FakeSSO& sso, Clock::Duration interval) {
  // The login must be asleep before the clock moves. If it went to sleep after the advance, its
  // deadline would count from the later time and the poll would come late. The 20 s are real time
  // and only bound a hang.
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 20s), 1));
  size_t polls = Count(sso.Operations(), "CreateToken");
  // Stops 1 ms short of the interval. The short real sleep that follows gives a poll sent too
  // early time to reach the fake and be counted.
  clock.Advance(interval - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count(sso.Operations(), "CreateToken"), polls) << "polled before the interval passed";
  // Completes the interval, so one call moves the clock by exactly `interval`. Then a single
  // further poll must arrive.
  clock.Advance(1ms);
  EXPECT_TRUE(halcyra::testing::Eventually([&] { return Count(sso.Operations(), "CreateToken") == polls + 1; }, 20s));
}

TEST_F(AwsSsoTest, DeviceFlowPendingSlowDownThenSuccess) {
  // The fake uses one outcome per CreateToken and approves when the list is used up. The first
  // poll comes without a wait, so the polls fall at 0 s (pending), 5 s (slow_down), 15 s (pending)
  // and 25 s (success).
  ASSERT_TRUE(sso.SetState(R"({"interval": 0, "token_outcomes": ["pending", "slow_down", "pending"],
                               "refresh_token": "refresh-1"})"));
  // The profile spells the URL with "#/" and names no role, so it stays inline at start-up and the
  // sign-in has to write a cache file under that spelling too.
  home.Write(".aws/config", "[profile halcyra-sso-legacy]\nsso_start_url = https://corp.awsapps.com/start#/\n"
                            "sso_region = eu-west-1\n");
  FakeClock clock(Time::FromUnix(1790000000));
  AWSProvider provider(Options(&clock));
  // Written by the login thread and read only after join(), so it needs no lock.
  std::optional<Result<SSOLoginResponse>> result;
  // StartSSOLogin returns when the sign-in has ended, so it runs on its own thread while this one
  // moves the clock.
  std::thread login([&] { result = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1"); });
  // Interval 0 means 5 s; slow_down adds 5 s for the rest of the sign-in.
  ExpectPollAfter(clock, sso, 5s);
  ExpectPollAfter(clock, sso, 10s);
  ExpectPollAfter(clock, sso, 10s);
  login.join();
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ(EncodeJson((**result).ToJson(), JsonMode::kChannel),
            R"({"deviceCode":"device-123","userCode":"ABCD-EFGH","verificationUrl":"https://device.sso.example.com/?user_code=ABCD-EFGH","expiresIn":28800})");
  auto ops = sso.Operations();
  // Four polls for three listed outcomes: the fourth finds the list empty and is approved.
  EXPECT_EQ(ops, (std::vector<std::string>{"RegisterClient", "StartDeviceAuthorization", "CreateToken", "CreateToken",
                                           "CreateToken", "CreateToken"}));
  EXPECT_TRUE(halcyra::testing::Eventually([&] { return !Opened().empty(); }, 10s));
  EXPECT_EQ(Opened(), "https://device.sso.example.com/?user_code=ABCD-EFGH\n");

  // The table holds the token under the normalised URL; the files hold the
  // record under the session name and the legacy profile's URL as written.
  auto sessions = provider.GetSSOSessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ((*sessions)[0].startUrl, "https://corp.awsapps.com/start");
  // Signed in after 25 s of polling, for the token's 28800 s.
  EXPECT_EQ((*sessions)[0].expiresAt, (1790000000 + 25 + 28800) * int64_t{1000});
  for (std::string key : {halcyraSSOSessionName(kStartURL), std::string("https://corp.awsapps.com/start#/")}) {
    std::string path = aws::SSOCacheFile(home.path(), key);
    EXPECT_EQ(ModeOf(path), 0600u) << key;
    auto record = readSSOTokenCache(key);
    ASSERT_TRUE(record) << key;
    // The record keeps the URL as the caller gave it, trailing slash included, under both keys.
    EXPECT_EQ(record->startUrl, kStartURL);
    EXPECT_EQ(record->refreshToken, "refresh-1");
    // The same moment as in the table: 1790028825 s is 2026-09-21T22:13:45Z.
    EXPECT_EQ(record->expiresAt, "2026-09-21T22:13:45Z");
    EXPECT_EQ(record->registrationExpiresAt, "2030-01-01T00:00:00Z");
  }
  // The directory holds tokens, so it is closed to other users as well as the files in it.
  EXPECT_EQ(ModeOf(home.path() + "/.aws/sso/cache"), 0700u);

  // A second provider of the process sees the sign-in at once.
  AWSProvider other(Options(&clock));
  EXPECT_TRUE(other.GetSSOSessions());
}

TEST_F(AwsSsoTest, GivenIntervalKeepsGrowingAfterSlowDown) {
  // The first poll, at 0 s, is answered with slow_down, which makes the interval 10 + 5 = 15 s.
  // The pending answer at 15 s must not reset it, so the next poll comes at 30 s and succeeds.
  ASSERT_TRUE(sso.SetState(R"({"interval": 10, "token_outcomes": ["slow_down", "pending"]})"));
  FakeClock clock;
  AWSProvider provider(Options(&clock));
  std::optional<Result<SSOLoginResponse>> result;
  std::thread login([&] { result = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1"); });
  ExpectPollAfter(clock, sso, 15s);
  ExpectPollAfter(clock, sso, 15s);
  login.join();
  EXPECT_TRUE(*result) << result->error().message();
}

TEST_F(AwsSsoTest, NeverApprovedTimesOutAndSignsOut) {
  // The device code lives for 3 s and is polled every second. Five pending answers are more than
  // that time allows, so the fake does not approve before the time-out.
  ASSERT_TRUE(sso.SetState(R"({"interval": 1, "device_expires_in": 3,
                               "token_outcomes": ["pending", "pending", "pending", "pending", "pending"],
                               "verification_uri_complete": "http://plain.example.com/?code=1"})"));
  FakeClock clock;
  // This older token has an hour left, so if it is gone at the end, the failed sign-in removed it
  // and not its age.
  shared->ssoCredentials["https://corp.awsapps.com/start"] = {"old", "eu-west-1", clock.Now().Add(3600s)};
  LogCapture log;
  AWSProvider provider(Options(&clock));
  std::optional<Result<SSOLoginResponse>> result;
  std::thread login([&] { result = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1"); });
  for (int i = 0; i < 3; ++i) {
    // Each step waits until the login sleeps again. Three steps of 1 s then bring the clock to the
    // expiry of the device code.
    ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 20s), 1));
    clock.Advance(1s);
  }
  login.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "SSO login timed out - please complete authentication in your browser");
  EXPECT_FALSE(provider.GetSSOSessions()) << "the old token is gone";
  EXPECT_EQ(log.Faults().size(), 0u) << "a time-out is no fault";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Opened(), "") << "a non-https address is never opened";
}

TEST_F(AwsSsoTest, FailuresOfTheFlowAreWrappedAndReported) {
  ASSERT_TRUE(sso.SetState(R"({"token_outcomes": ["denied"]})"));
  LogCapture log;
  // No fake clock is needed: the first poll is refused, so there is no interval to wait for.
  AWSProvider provider(Options());
  auto denied = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1");
  ASSERT_FALSE(denied);
  // Compares up to the request ID, which is not fixed here. The exception name behind it is
  // searched for separately.
  EXPECT_TRUE(denied.error().message().starts_with(
      "failed to create token: operation error SSO OIDC: CreateToken, https response error StatusCode: 400, RequestID: "))
      << denied.error().message();
  EXPECT_NE(denied.error().message().find(", AccessDeniedException: "), std::string::npos);
  // A refusal is reported as a fault, unlike the time-out in the test above.
  EXPECT_EQ(log.Faults().size(), 1u);
  // A region becomes part of AWS host names, so a value with further dots is refused before it is
  // used.
  auto bad_region = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1.evil.com");
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error().message(), "invalid region: \"eu-west-1.evil.com\"");
}

TEST_F(AwsSsoTest, AccountsAndRolesOverPages) {
  // Three accounts with a page size of 2 make two pages. Two accounts have no e-mail address, and
  // the second has an empty role list.
  ASSERT_TRUE(sso.SetState(fmt::format(
      R"({{"page_size": 2, "accounts": [{{"accountId": "{0}", "accountName": "prod", "emailAddress": "p@x"}},
           {{"accountId": "222222222222", "accountName": "dev"}}, {{"accountId": "333333333333", "accountName": "qa"}}],
           "roles": {{"{0}": ["Dev", "viewer-ReadOnly", "Admin"], "222222222222": []}}}})",
      kAccount)));
  FakeClock clock;
  LogCapture log;
  AWSProvider provider(Options(&clock));
  // No sign-in has taken place, so the call must fail from the token table alone.
  auto none = provider.GetSSOAccounts(Context::Background(), kStartURL);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SSO session expired or not found - please login again");
  EXPECT_TRUE(sso.Operations().empty()) << "no request without a token";

  // Plants a token directly, which saves a sign-in. The key must be the normal form, as that is
  // what lookups use.
  shared->ssoCredentials["https://corp.awsapps.com/start"] = {"fake-access-token", "eu-west-1", clock.Now().Add(1h)};
  auto accounts = provider.GetSSOAccounts(Context::Background(), "https://corp.awsapps.com/start#/");
  ASSERT_TRUE(accounts) << accounts.error().message();
  // There are two layers: the result tells whether the call worked, and the optional inside it
  // whether there is a list.
  ASSERT_TRUE(*accounts);
  boost::json::array listed;
  for (const auto& a : **accounts) listed.push_back(a.ToJson());
  // The order of the fake is kept across the pages, and a missing e-mail address becomes an empty
  // string, not a missing key.
  EXPECT_EQ(EncodeJson(listed, JsonMode::kChannel),
            R"([{"accountId":"123456789012","accountName":"prod","emailAddress":"p@x"},)"
            R"({"accountId":"222222222222","accountName":"dev","emailAddress":""},)"
            R"({"accountId":"333333333333","accountName":"qa","emailAddress":""}])");
  // Three accounts at two per page: one request for the first two and one for the last.
  EXPECT_EQ(Count(sso.Operations(), "ListAccounts"), 2u);
  auto roles = provider.GetSSORoles(Context::Background(), kStartURL, kAccount);
  ASSERT_TRUE(roles && *roles);
  EXPECT_EQ(**roles, (std::vector<std::string>{"Dev", "viewer-ReadOnly", "Admin"}));
  auto empty = provider.GetSSORoles(Context::Background(), kStartURL, "222222222222");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "no roles: an absent list";

  // Activation picks the preferred role; no roles is its own error.
  auto activated = provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "", "");
  ASSERT_TRUE(activated) << activated.error().message();
  // The empty role was filled with viewer-ReadOnly, ahead of "Dev", which is listed first. The
  // empty region was filled with the region of the token, eu-west-1.
  EXPECT_EQ(EncodeJson(activated->ToJson(), JsonMode::kChannel),
            R"({"profileName":"default","accountId":"123456789012","roleName":"viewer-ReadOnly","region":"eu-west-1","accessKeyId":"ASIAFAKE","expiresAt":1893456000000})");
  auto no_roles = provider.ActivateSSOAccount(Context::Background(), kStartURL, "222222222222", "", "");
  ASSERT_FALSE(no_roles);
  EXPECT_EQ(no_roles.error().message(), "no roles available for account 222222222222");
  // A missing sign-in and an account without roles are ordinary answers and have not been reported
  // so far.
  EXPECT_EQ(log.Faults().size(), 0u);

  // A revoked token is no fault; a refused role is.
  auto forbidden = provider.GetSSOCredentials(Context::Background(), kStartURL, kAccount, "Nope");
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().message().starts_with("failed to get role credentials: operation error SSO: "
                                                      "GetRoleCredentials, https response error StatusCode: 403"));
  EXPECT_EQ(log.Faults().size(), 1u);
  // Replaces the token but not its expiry, so the provider still sends the request and the fake
  // turns it down with 401.
  shared->ssoCredentials["https://corp.awsapps.com/start"].accessToken = "revoked";
  auto revoked = provider.GetSSOAccounts(Context::Background(), kStartURL);
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().message().find(
                "failed to list SSO accounts: operation error SSO: ListAccounts, https response error StatusCode: 401, "),
            std::string::npos);
  EXPECT_NE(revoked.error().message().find("UnauthorizedException: Session token not found or invalid"),
            std::string::npos)
      << revoked.error().message();
  // Still the one fault from the refused role: the 401 added none.
  EXPECT_EQ(log.Faults().size(), 1u);

  // An expiry a moment ago counts as signed out, without a request.
  shared->ssoCredentials["https://corp.awsapps.com/start"].expiresAt = clock.Now().Add(-1ms);
  size_t before = sso.Operations().size();
  EXPECT_EQ(provider.GetSSORoles(Context::Background(), kStartURL, kAccount).error().message(),
            "SSO session expired or not found - please login again");
  EXPECT_EQ(provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "Dev", "").error().message(),
            "SSO session expired or not found - please login again");
  // The log has not grown, so neither call reached the fake.
  EXPECT_EQ(sso.Operations().size(), before);
}

// --- the AWS CLI and botocore as oracles of the files -----------------------

class AwsCliOracleTest : public AwsSsoTest {
 protected:
  // GTEST_SKIP and the assertions in the base SetUp leave only that function. Without the check
  // below, a skipped test would go on to start moto.
  void SetUp() override {
    AwsSsoTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(moto.Start()) << moto.Log();
    // The portal hands out moto's IAM key as role credentials.
    ASSERT_TRUE(sso.SetState(fmt::format(
        R"({{"accounts": [{{"accountId": "{0}", "accountName": "prod"}}], "roles": {{"{0}": ["Admin"]}},
             "role_credentials": {{"accessKeyId": "{1}", "secretAccessKey": "{2}", "sessionToken": "",
                                   "expiration": 1893456000000}}}})",
        kAccount, moto.access_key_id(), moto.secret_access_key())));
  }
  // `aws sts get-caller-identity` with the fakes; the caller's ARN or the error.
  std::string CallerArn(const std::string& profile) {
    // Without a profile name the option is left out, so the CLI uses the default profile, the one
    // activation replaces.
    std::vector<std::string> argv{"aws", "sts", "get-caller-identity", "--output", "text", "--query", "Arn"};
    if (!profile.empty()) argv.insert(argv.end(), {"--profile", profile});
    // On failure the CLI's own message is returned instead of an ARN, so a failed comparison
    // prints the cause.
    auto r = RunTool(argv, {{"AWS_ENDPOINT_URL_STS", moto.endpoint()}, {"AWS_ENDPOINT_URL_SSO", sso.endpoint()}});
    return r.exit_code == 0 ? std::string(TrimSpace(r.out)) : "error: " + r.err;
  }
  // botocore's view of the two files: {"config": {...}, "credentials": {...}, "profiles": [...]}.
  boost::json::value Botocore() {
    // A missing file comes back as null and an unparsable one as a string starting with "error: ",
    // so the callers can tell both from a parsed file.
    auto r = RunTool({halcyra::testing::PythonProgram(), "-c",
                      "import json, os, botocore.configloader as c, botocore.session as s\n"
                      "h = os.environ['HOME'] + '/.aws/'\n"
                      "def load(p):\n"
                      "    try:\n"
                      "        return c.raw_config_parse(h + p) if os.path.exists(h + p) else None\n"
                      "    except Exception as e:\n"
                      "        return 'error: ' + type(e).__name__\n"
                      "print(json.dumps({'config': load('config'), 'credentials': load('credentials'),\n"
                      "                  'profiles': s.Session().available_profiles}))\n"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return boost::json::parse(r.out);
  }
  // No token_outcomes are set in this fixture, so the first poll is approved and the sign-in does
  // not have to wait on a real clock.
  void SignIn(AWSProvider& provider) {
    auto login = provider.StartSSOLogin(Context::Background(), kStartURL, "eu-west-1");
    ASSERT_TRUE(login) << login.error().message();
  }

  // Has two users: "halcyra", whose key the portal hands out, and "owner", whose key plays the
  // user's own. The ARN in an answer therefore tells which credentials were in use.
  MotoServer moto;
};

TEST_F(AwsCliOracleTest, CliSignsInThroughOurSessionAndTokenCache) {
  AWSProvider provider(Options());
  SignIn(provider);
  auto name = SSOProfileName(kAccount, "Admin");
  ASSERT_TRUE(name);
  // Writes the session section that the CLI follows from the profile to the token file saved by
  // SignIn.
  ASSERT_TRUE(provider.ensureSSOProfile(*name, kStartURL, "eu-west-1", kAccount, "Admin"));
  // This ARN needs the whole chain: the CLI finds the session in the config, the token under the
  // session name, and trades it at the fake portal for moto's key.
  EXPECT_EQ(CallerArn(*name), "arn:aws:iam::123456789012:user/halcyra");

  // A profile of the user's over our session: LoginWithProfile runs the
  // `aws` tool for it (a stand-in: v1 has no "sso login"), then our own
  // chain reads the token cache and asks STS.
  std::string config = home.Read(".aws/config");
  // Appended to what ensureSSOProfile wrote, because the new profile refers to that session
  // section.
  home.Write(".aws/config", config + "\n[profile corp]\nsso_session = " + halcyraSSOSessionName(kStartURL) +
                                "\nsso_account_id = " + kAccount + "\nsso_role_name = Admin\nregion = us-east-1\n");
  // Prints a space after each argument, which is why the expected text below ends in one.
  std::ofstream(bin + "/aws-login") << "#!/bin/sh\nprintf '%s ' \"$@\" > \"" << home.path() << "/login-args\"\n";
  ::chmod((bin + "/aws-login").c_str(), 0755);
  // CallerArn passes this address to its child process only. LoginWithProfile asks STS from within
  // this process, so it has to be set here too.
  setenv("AWS_ENDPOINT_URL_STS", moto.endpoint().c_str(), 1);
  AWSProviderOptions options = Options();
  // The command is an option given at construction, hence a second provider. It shares the token
  // table with the first one.
  options.aws_command = bin + "/aws-login";
  AWSProvider with_stand_in(options);
  auto login = with_stand_in.LoginWithProfile(Context::Background(), "corp");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(home.Read("login-args"), "sso login --profile corp ");
  EXPECT_EQ(CallerArn("corp"), "arn:aws:iam::123456789012:user/halcyra");
  // The application's own profiles are not listed, so not found.
  EXPECT_EQ(with_stand_in.LoginWithProfile(Context::Background(), *name).error().message(),
            "profile " + *name + " not found");
  EXPECT_EQ(with_stand_in.LoginWithProfile(Context::Background(), "absent").error().message(),
            "profile absent not found");
}

struct FilesCase {
  const char* name;
  const char* config;       // nullptr: no file
  const char* credentials;  // nullptr: no file
  // The real file then lies outside ~/.aws and must be written through the link.
  bool symlinked_config;
  // The user's own default credentials (moto's second user) come back
  // after deactivation; otherwise no default credentials are left.
  bool owner_default;
};

// Each case lays out the two files, activates twice, checks them with botocore and the CLI, and
// then deactivates twice. The cases differ in what there is to back up and therefore in what
// deactivation has to give back.
TEST_F(AwsCliOracleTest, ActivationAndDeactivationOverStartingFiles) {
  // Cases with "OWNER" in the credentials column get this text, since moto's keys are known only
  // at run time. The comment line shows whether a restore keeps more than the keys.
  std::string owner_credentials = fmt::format("# my keys\n[default]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                              moto.owner_access_key_id(), moto.owner_secret_access_key());
  const FilesCase cases[] = {
      {"no ~/.aws", nullptr, nullptr, false, false},
      {"default with static keys", "[default]\nregion = us-east-1\noutput = json\n", "OWNER", false, true},
      {"no default section", "[profile other]\nregion = eu-north-1\n", "[other]\naws_access_key_id = X\n"
                                                                        "aws_secret_access_key = Y\n",
       false, false},
      {"comments and an s3 block",
       "# user config\n[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = 10\n  addressing_style = path\n"
       "\n; other profile\n[profile other]\nregion = eu-north-1\n",
       "OWNER", false, true},
      {"symlinked config", "[default]\nregion = us-east-1\n", "OWNER", true, true},
      {"legacy inline profile",
       "[profile halcyra-sso-123456789012-Old]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = eu-west-1\nsso_account_id = 123456789012\nsso_role_name = Old\n",
       nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so whatever the previous one left has to go, including the target
    // of its link.
    fs::remove_all(home.path() + "/.aws");
    fs::remove_all(home.path() + "/.halcyra");
    fs::remove_all(home.path() + "/real");
    if (c.config) {
      if (c.symlinked_config) {
        home.Write("real/config", c.config);
        fs::create_directories(home.path() + "/.aws");
        fs::create_symlink(home.path() + "/real/config", home.path() + "/.aws/config");
      } else {
        home.Write(".aws/config", c.config);
      }
    }
    if (c.credentials) {
      home.Write(".aws/credentials", std::string(c.credentials) == "OWNER" ? owner_credentials : c.credentials);
    }
    // Kept to compare with the file after deactivation.
    std::string config_before = c.config ? c.config : "";
    // An existing file must keep its mode; a file that activation creates must be 0600.
    mode_t credentials_mode = c.credentials ? ModeOf(home.path() + "/.aws/credentials") : 0600;
    mode_t config_mode = c.config ? ModeOf(home.path() + "/.aws/config") : 0600;
    if (c.owner_default) {
      // Shows that the CLI does use the owner's key beforehand, so the change of ARN below is the
      // work of activation.
      EXPECT_EQ(CallerArn(""), "arn:aws:iam::123456789012:user/owner");
    }
    // The token table outlives the provider of each case; cleared, it makes every case sign in for
    // itself.
    shared->ssoCredentials.clear();
    // Built after the files are laid out, so the legacy case goes through the start-up migration
    // first.
    AWSProvider provider(Options());
    SignIn(provider);

    // The second round guards the backup. If activating again saved the current default, the
    // application's own values would replace the user's, and the us-east-1 check below would fail.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "activate" : "activate again");
      auto activated = provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "Admin", "");
      ASSERT_TRUE(activated) << activated.error().message();
      EXPECT_EQ(CallerArn(""), "arn:aws:iam::123456789012:user/halcyra");
      auto files = Botocore();
      EXPECT_EQ(files.at("credentials").at("default").at("aws_access_key_id").as_string(), moto.access_key_id());
      // No region was passed, so the region of the sign-in is written.
      EXPECT_EQ(files.at("config").at("default").at("region").as_string(), "eu-west-1");
      bool had_default = c.credentials && std::string(c.credentials) == "OWNER";
      // A backup section exists only where there was a default to save; otherwise deactivation
      // would have nothing to restore and must just remove.
      EXPECT_EQ(files.at("credentials").as_object().contains("halcyra-backup-original-default"), had_default);
      // Looks for region directly below the [default] header, so a new case has to put it first in
      // that section to count.
      bool had_region = config_before.find("[default]\nregion") != std::string::npos;
      EXPECT_EQ(files.at("config").as_object().contains("profile halcyra-backup-original-default"), had_region);
      if (had_region) {
        EXPECT_EQ(files.at("config").at("profile halcyra-backup-original-default").at("region").as_string(), "us-east-1");
      }
      if (c.symlinked_config) {
        // Replacing the path with a new file would turn the link into a plain file and cut the
        // user off from the real one.
        EXPECT_TRUE(fs::is_symlink(home.path() + "/.aws/config"));
      }
      EXPECT_EQ(ModeOf(home.path() + "/.aws/credentials"), credentials_mode);
      EXPECT_EQ(ModeOf(home.path() + "/.aws/config"), config_mode);
      // The profiles the CLI knows (what v2's "aws configure list-profiles"
      // prints; v1 lacks that command) are ours plus the hidden halcyra- ones.
      auto listed = provider.ListProfiles();
      ASSERT_TRUE(listed);
      std::set<std::string> ours, cli;
      for (const auto& p : *listed) ours.insert(p.Name);
      for (const auto& p : files.at("profiles").as_array()) {
        std::string name(p.as_string());
        // The application's own profiles are left out here because ListProfiles hides them, while
        // botocore lists them.
        if (!name.starts_with("halcyra-")) cli.insert(name);
      }
      EXPECT_EQ(ours, cli);
    }
    if (config_before.find("s3 =") != std::string::npos) {
      // One search over the nested block, the comment and the next section: it finds them only if
      // they are still adjacent and unchanged after two activations.
      EXPECT_NE(home.Read(".aws/config").find("s3 =\n  max_concurrent_requests = 10\n  addressing_style = path\n"
                                              "\n; other profile\n[profile other]\nregion = eu-north-1\n"),
                std::string::npos)
          << home.Read(".aws/config");
    }

    ASSERT_TRUE(provider.DeactivateSSOAccount(Context::Background()));
    auto files = Botocore();
    if (c.owner_default) {
      // Compares the full text, so the user's comment must be back and no backup section may
      // remain.
      EXPECT_EQ(home.Read(".aws/credentials"), owner_credentials) << "restored key for key";
      EXPECT_EQ(home.Read(".aws/config"), config_before) << "restored key for key";
      EXPECT_EQ(files.at("config").at("default").at("region").as_string(), "us-east-1");
      EXPECT_FALSE(files.at("config").as_object().contains("profile halcyra-backup-original-default"));
      EXPECT_EQ(CallerArn(""), "arn:aws:iam::123456789012:user/owner");
    } else {
      // Two endings are right here: no credentials file at all, or one without a default section.
      EXPECT_TRUE(files.at("credentials").is_null() || !files.at("credentials").as_object().contains("default"));
      EXPECT_EQ(files.at("config").at("default").at("region").as_string(), "eu-west-1")
          << "the region activation wrote stays";
    }
    // A second deactivation changes nothing.
    std::string credentials_now = home.Read(".aws/credentials");
    // Deactivation can be repeated: with the backup already used up it must neither fail nor touch
    // the credentials.
    ASSERT_TRUE(provider.DeactivateSSOAccount(Context::Background()));
    EXPECT_EQ(home.Read(".aws/credentials"), credentials_now);
  }
}

TEST_F(AwsCliOracleTest, DefaultCredentialsOfTheUserAreNeverRemoved) {
  // Deactivation without an activation, and over a default the user wrote
  // after an activation: the user's keys stay.
  std::string mine = "[default]\naws_access_key_id = MINE\naws_secret_access_key = S\n";
  home.Write(".aws/credentials", mine);
  AWSProvider provider(Options());
  // Succeeds although there is nothing to undo.
  ASSERT_TRUE(provider.DeactivateSSOAccount(Context::Background()));
  EXPECT_EQ(home.Read(".aws/credentials"), mine);

  // Activation now starts without a default and so has nothing to back up. The default found later
  // is the user's, and deactivation must tell it from the one it wrote.
  fs::remove(home.path() + "/.aws/credentials");
  SignIn(provider);
  ASSERT_TRUE(provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "Admin", ""));
  home.Write(".aws/credentials", mine);  // the user replaced the default meanwhile
  ASSERT_TRUE(provider.DeactivateSSOAccount(Context::Background()));
  EXPECT_EQ(home.Read(".aws/credentials"), mine);

  // An unparsable config: the credentials are written, the config keeps
  // its bytes, and activation reports the reader's error.
  home.Write(".aws/config", "[profile broken\n");
  // Credentials are written before the config, so the call fails half-way. The error starts with
  // "failed to write credentials" although the file at fault is the config.
  auto half = provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "Admin", "");
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().message().starts_with("failed to write credentials: ")) << half.error().message();
  EXPECT_NE(half.error().message().find("unclosed section: [profile broken"), std::string::npos);
  EXPECT_EQ(home.Read(".aws/config"), "[profile broken\n");
  // Confirms the first half: the new key is in the credentials file despite the failure.
  EXPECT_NE(home.Read(".aws/credentials").find("aws_access_key_id = " + moto.access_key_id()), std::string::npos);

  // An unparsable credentials file is reported, and keeps its bytes.
  home.Write(".aws/credentials", "[default\n");
  auto broken = provider.DeactivateSSOAccount(Context::Background());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("unclosed section"), std::string::npos);
  // Activation has to read the file before changing it, so it fails on the same broken header and
  // must not write over it.
  auto activate = provider.ActivateSSOAccount(Context::Background(), kStartURL, kAccount, "Admin", "");
  ASSERT_FALSE(activate);
  EXPECT_TRUE(activate.error().message().starts_with("failed to write credentials: ")) << activate.error().message();
  EXPECT_EQ(home.Read(".aws/credentials"), "[default\n");
}

}  // namespace
}  // namespace halcyra::cloud
