// Our signed STS calls against moto, which checks every signature after
// its setup calls: caller identity by profile (static keys, endpoint from
// the environment or the profile), a role assumed over a source profile,
// AssumeRole of the provider, moto's refusal of a wrong secret in the Go
// SDK's words, and no credentials at all failing before any connection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/aws/services.h"
#include "cloud/aws_provider.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"

namespace halcyra::cloud {
namespace {

using halcyra::testing::MotoServer;
using halcyra::testing::ScopedHome;

// Fixture for the signed calls. gtest builds a new object for each test, so a home directory, a
// moto server and an engine are not carried from one test to the next. The tests write profiles
// through the home, build a provider from Options() and call it. The provider gets a raw pointer
// to the engine, so it has to be a local of the test body, which is gone before the fixture's
// members are.
class AwsStsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can rely
    // on a running server and a non-null engine pointer.
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(moto.Start()) << moto.Log();
    engine = kube::CurlEngine::New();
  }
  // Makes a new shared state on every call, so two providers built from two calls have no state in
  // common, while both use the fixture's one engine.
  AWSProviderOptions Options() {
    AWSProviderOptions o;
    o.engine = engine.get();
    o.shared = std::make_shared<AWSSharedState>();
    return o;
  }
  // The key id is moto's own whatever secret is passed, so a test with a wrong secret differs from
  // a good one in the signature and not in an unknown key.
  void WriteCredentials(const std::string& secret) {
    home.Write(".aws/credentials", fmt::format("[base]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                               moto.access_key_id(), secret));
  }

  // Members are destroyed in reverse order: the engine goes first, then the server it talked to,
  // then the home directory.
  ScopedHome home;
  MotoServer moto;
  std::unique_ptr<kube::CurlEngine> engine;
};

TEST_F(AwsStsTest, AccountOfStaticKeysAndOfAnAssumedRoleChain) {
  WriteCredentials(moto.secret_access_key());
  // Base holds the endpoint and, through the credentials file, the keys; dev has neither and names
  // base as its source. The two regions differ so that the check for eu-west-1 below shows that
  // dev's own region wins over the one of its source.
  home.Write(".aws/config", fmt::format("[profile base]\nregion = us-east-1\nendpoint_url = {}\n\n"
                                        "[profile dev]\nrole_arn = {}\nsource_profile = base\nregion = eu-west-1\n"
                                        "role_session_name = halcyra-test\n",
                                        moto.endpoint(), moto.role_arn()));
  AWSProvider provider(Options());
  // Runs before the setenv below, so this call takes moto's address from endpoint_url in the
  // profile.
  auto account = provider.GetAccountID(Context::Background(), "base");
  ASSERT_TRUE(account) << account.error().message() << moto.Log();
  EXPECT_EQ(*account, moto.account());

  // The role profile has no endpoint of its own: the environment gives it.
  setenv("AWS_ENDPOINT_URL_STS", moto.endpoint().c_str(), 1);
  auto dev = provider.GetConfig(Context::Background(), "dev", "");
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->region, "eu-west-1");
  auto identity = aws::GetCallerIdentity(Context::Background(), *dev);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->account, moto.account());
  // The account is the same for the base keys and the role, so it can't tell them apart. The ARN
  // can: it ends in the role's name and the session name, here dev/halcyra-test, which shows that
  // the call was signed with the role's temporary keys.
  EXPECT_NE(identity->arn.find(":assumed-role/dev/halcyra-test"), std::string::npos) << identity->arn;

  // The provider's AssumeRole over the base profile, with its session name.
  auto assumed = provider.AssumeRole(Context::Background(), "base", moto.role_arn(), "from-provider");
  ASSERT_TRUE(assumed) << assumed.error().message();
  // The session name differs from the one in the config file, so an identity left from the dev
  // profile above would not pass the ARN check.
  auto who = aws::GetCallerIdentity(Context::Background(), *assumed);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_NE(who->arn.find(":assumed-role/dev/from-provider"), std::string::npos) << who->arn;
}

TEST_F(AwsStsTest, WrongSecretGivesMotosRefusalInTheGoSdkText) {
  WriteCredentials("not-the-secret");
  setenv("AWS_ENDPOINT_URL", moto.endpoint().c_str(), 1);
  AWSProvider provider(Options());
  auto account = provider.GetAccountID(Context::Background(), "base");
  ASSERT_FALSE(account);
  const std::string& text = account.error().message();
  // The request ID in the middle of the message is not known beforehand. The test therefore
  // compares the text up to it as a prefix and looks for the rest separately.
  EXPECT_TRUE(text.starts_with("failed to get caller identity: operation error STS: GetCallerIdentity, "
                               "https response error StatusCode: 403, RequestID: "))
      << text;
  EXPECT_NE(text.find(", api error SignatureDoesNotMatch: The request signature we calculated does not match"),
            std::string::npos)
      << text;
}

TEST_F(AwsStsTest, ConfigErrorsAndNoCredentialsFailWithoutAConnection) {
  // With an endpoint set, a call that got as far as sending would reach moto and raise the
  // engine's connection count, so the zero at the end says something.
  setenv("AWS_ENDPOINT_URL", moto.endpoint().c_str(), 1);
  {
    AWSProvider provider(Options());
    // No config or credentials file has been written yet. The name "default" is still accepted and
    // fails later, when credentials are looked for, whereas "nope" below already fails at loading
    // the profile.
    auto account = provider.GetAccountID(Context::Background(), "default");
    ASSERT_FALSE(account);
    EXPECT_NE(account.error().message().find("get identity: get credentials: no credentials found"), std::string::npos)
        << account.error().message();
    auto missing = provider.GetAccountID(Context::Background(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed to load AWS config for profile nope: failed to get shared config profile, nope");
  }
  // A profile whose only source is the metadata service is refused too.
  home.Write(".aws/config", "[profile ec2]\nrole_arn = arn:aws:iam::123456789012:role/x\n"
                            "credential_source = Ec2InstanceMetadata\n");
  // A second provider with its own shared state, so it starts with nothing the first one may have
  // kept from before the config file was written.
  AWSProvider provider(Options());
  auto ec2 = provider.GetAccountID(Context::Background(), "ec2");
  ASSERT_FALSE(ec2);
  EXPECT_NE(ec2.error().message().find("needs the instance or container metadata service"), std::string::npos)
      << ec2.error().message();
  // Both providers use the same engine, so this one count covers all three failed lookups.
  EXPECT_EQ(engine->connections_opened(), 0u);
}

TEST_F(AwsStsTest, CredentialProcessAndEnvironmentKeys) {
  // The doubled braces are fmt's escape for single ones. The file gets a printf command that
  // prints one JSON object with Version 1 and moto's two keys, the form in which a
  // credential_process hands over its result.
  home.Write(".aws/config",
             fmt::format("[profile proc]\nregion = us-east-1\ncredential_process = printf '{{\"Version\": 1, "
                         "\"AccessKeyId\": \"{}\", \"SecretAccessKey\": \"{}\"}}'\n",
                         moto.access_key_id(), moto.secret_access_key()));
  setenv("AWS_ENDPOINT_URL_STS", moto.endpoint().c_str(), 1);
  AWSProvider provider(Options());
  auto account = provider.GetAccountID(Context::Background(), "proc");
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(*account, moto.account());

  // No profile named: the environment's keys.
  setenv("AWS_ACCESS_KEY_ID", moto.access_key_id().c_str(), 1);
  setenv("AWS_SECRET_ACCESS_KEY", moto.secret_access_key().c_str(), 1);
  // Goes through LoadConfig directly, without a provider. Region and engine are given here, while
  // the keys and the STS endpoint come from the environment set above.
  auto config = aws::LoadConfig({.region = "us-east-1", .engine = engine.get()});
  ASSERT_TRUE(config) << config.error().message();
  auto identity = aws::GetCallerIdentity(Context::Background(), *config);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->account, moto.account());
}

}  // namespace
}  // namespace halcyra::cloud
