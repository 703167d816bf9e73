// Our AWS client's pieces that need no server: SigV4 against botocore's
// signatures of the same requests, the INI reader and writer (untouched
// lines keep their bytes), region checks and endpoint choice.
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/aws/client.h"
#include "cloud/aws/ini.h"
#include "cloud/aws/sigv4.h"

namespace halcyra::cloud::aws {
namespace {

// Binary mode keeps line ends as they are on disk. A file that can't be opened gives an empty
// string, not an error, so the caller has to check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rebuilds each request from its recorded URL, headers and body, signs it at the recorded time and
// compares the resulting headers as whole strings. A change in how the request is put into
// canonical form shows up as a different Authorization value.
TEST(SigV4, MatchesBotocoreVectors) {
  std::string text = ReadFile(std::string(HALCYRA_SOURCE_DIR) + "/tests/cloud/data/sigv4_vectors.json");
  // Must come before the parse, which throws on empty text and would hide that the file was not
  // found.
  ASSERT_FALSE(text.empty());
  boost::json::array vectors = boost::json::parse(text).as_array();
  // Keeps a shortened vector file from passing with few or no cases run.
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    const auto& o = v.as_object();
    SCOPED_TRACE(std::string(o.at("name").as_string()));
    std::string url(o.at("url").as_string());
    size_t scheme_end = url.find("://") + 3;
    size_t path_start = url.find('/', scheme_end);
    SignableRequest req;
    req.method = std::string(o.at("method").as_string());
    req.host = url.substr(scheme_end, path_start - scheme_end);
    std::string rest = url.substr(path_start);
    size_t q = rest.find('?');
    req.path = rest.substr(0, q);
    if (q != std::string::npos) req.query = rest.substr(q + 1);
    for (const auto& [k, hv] : o.at("headers").as_object()) req.headers.emplace_back(k, std::string(hv.as_string()));
    req.body = std::string(o.at("body").as_string());
    Credentials creds;
    creds.access_key_id = std::string(o.at("access_key_id").as_string());
    creds.secret_access_key = std::string(o.at("secret_access_key").as_string());
    creds.session_token = std::string(o.at("session_token").as_string());
    // The time is part of what gets signed, so the vector's own time is passed in; the current
    // time would give another signature on every run.
    auto when = Time::ParseRFC3339(std::string(o.at("time").as_string()));
    ASSERT_TRUE(when);
    auto added = SignV4(req, creds, std::string(o.at("region").as_string()), std::string(o.at("service").as_string()),
                        *when);
    // Indexing the map yields an empty string for a header that was not added, so a missing one
    // fails the comparison. The token header is checked with count instead, which tells absent
    // from empty.
    std::map<std::string, std::string> got(added.begin(), added.end());
    EXPECT_EQ(got["X-Amz-Date"], std::string(o.at("x_amz_date").as_string()));
    EXPECT_EQ(got["Authorization"], std::string(o.at("authorization").as_string()));
    EXPECT_EQ(got.count("X-Amz-Security-Token"), creds.session_token.empty() ? 0u : 1u);
  }
}

// The text mixes styles on purpose: different spacing around the delimiter, a colon as delimiter,
// nested keys, CRLF and LF line ends, and a last line without a newline. Text() has to give it all
// back unchanged before the edits start.
TEST(IniFile, UntouchedLinesKeepTheirBytes) {
  const std::string text =
      "# top comment\n"
      "[default]\n"
      "region=eu-west-1\n"
      "output   =   json\n"
      "s3 =\n"
      "  max_concurrent_requests = 10\n"
      "  addressing_style = path\n"
      "\n"
      "; between\n"
      "[profile dev]\r\n"
      "role_arn = arn:aws:iam::123456789012:role/dev\r\n"
      "source_profile = default\r\n"
      "\n"
      "[sso-session corp]\n"
      "sso_start_url = https://corp.awsapps.com/start\n"
      "sso_region: us-east-2";  // no final newline
  auto file = IniFile::Parse(text);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Text(), text);
  EXPECT_EQ(file->Get("default", "output"), "json");
  EXPECT_EQ(file->Get("default", "s3"), "");
  // Get returns an empty string both for a key without a value and for a missing key, so HasKey is
  // needed to tell the two apart.
  EXPECT_TRUE(file->HasKey("default", "s3"));
  EXPECT_EQ(file->Get("default", "max_concurrent_requests"), "") << "a nested key is not a key of the section";
  // This line ends in CRLF; the carriage return stays in the text but is not part of the value.
  EXPECT_EQ(file->Get("profile dev", "source_profile"), "default");
  EXPECT_EQ(file->Get("sso-session corp", "sso_region"), "us-east-2");

  // Edits: one key changed, one added, one removed, a section added.
  file->Set("default", "region", "us-west-2");
  // Compare with the call before: a new value rewrites the whole line, so "region=eu-west-1"
  // becomes "region = us-west-2" with normal spacing, while an equal value keeps the wide spacing.
  file->Set("default", "output", "json");  // same value: the line stays as written
  // A new key goes after the section's last key and before the blank line that separates the next
  // section. It ends in a plain LF even though the lines around it use CRLF.
  file->Set("profile dev", "region", "ap-south-1");
  file->RemoveKey("profile dev", "source_profile");
  // The section's last line had no newline, so one has to be added first, or the new key would run
  // into the old value.
  file->Set("sso-session corp", "sso_registration_scopes", "sso:account:access");
  // Setting a key in an unknown section creates the section at the end, with a blank line before
  // it.
  file->Set("profile new", "region", "eu-north-1");
  EXPECT_EQ(file->Text(),
            "# top comment\n"
            "[default]\n"
            "region = us-west-2\n"
            "output   =   json\n"
            "s3 =\n"
            "  max_concurrent_requests = 10\n"
            "  addressing_style = path\n"
            "\n"
            "; between\n"
            "[profile dev]\r\n"
            "role_arn = arn:aws:iam::123456789012:role/dev\r\n"
            "region = ap-south-1\n"
            "\n"
            "[sso-session corp]\n"
            "sso_start_url = https://corp.awsapps.com/start\n"
            "sso_region: us-east-2\n"
            "sso_registration_scopes = sso:account:access\n"
            "\n"
            "[profile new]\n"
            "region = eu-north-1\n");
}

// Cases with a null error must parse and also come back byte for byte. The others must fail with a
// message that quotes the offending line.
TEST(IniFile, SectionsKeysAndErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"keys before the first section", "region = x\n[a]\nk = v\n", nullptr},
      {"empty file", "", nullptr},
      {"comments only", "# a\n; b\n\n", nullptr},
      {"unclosed section", "[default\nk = v\n", "unclosed section: [default"},
      {"no delimiter", "[default]\njust words\n", "key-value delimiter not found: just words"},
      {"empty section name", "[ ]\n", "empty section name: [ ]"},
      {"indented key first", "  k = v\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = IniFile::Parse(c.text);
    if (c.error) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), c.error);
    } else {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(file->Text(), c.text);
    }
  }
  auto implicit = IniFile::Parse("region = x\n[a]\nk = v\n");
  ASSERT_TRUE(implicit);
  EXPECT_EQ(implicit->Get(kIniDefaultSection, "region"), "x");
  // Keys before the first header form a section of their own, so this text has two: the implicit
  // one and [a].
  ASSERT_EQ(implicit->sections().size(), 2u);

  // Clearing and removing sections.
  auto file = IniFile::Parse("[default]\na = 1\nb = 2\n\n[backup]\nc = 3\n");
  ASSERT_TRUE(file);
  // Clearing drops the keys but keeps the header in its place, so the key set next lands under the
  // existing [default].
  file->ClearSection("default");
  file->Set("default", "c", "3");
  file->RemoveSection("backup");
  // The blank line that only separated the removed last section goes too.
  EXPECT_EQ(file->Text(), "[default]\nc = 3\n");
  EXPECT_FALSE(file->HasSection("backup"));
}

// The region becomes a part of the host name, as the endpoint test below shows, so a character
// such as a dot or a slash would change which host is called.
TEST(AwsRegion, OnlyDnsLabelsOfLowerCaseLettersDigitsAndDashes) {
  struct Case {
    const char* region;
    const char* error;
  } cases[] = {
      {"us-east-1", nullptr},
      {"cn-north-1", nullptr},
      {"local", nullptr},
      {"", "an AWS region is required, but was not found"},
      {"US-EAST-1", "invalid region: \"US-EAST-1\""},
      {"evil.com/x", "invalid region: \"evil.com/x\""},
      {"a b", "invalid region: \"a b\""},
      {"-us", "invalid region: \"-us\""},
      {"us\n", "invalid region: \"us\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    auto ok = ValidateRegion(c.region);
    if (!c.error) {
      EXPECT_TRUE(ok);
    } else {
      ASSERT_FALSE(ok);
      // For "us\n" the expected message holds a backslash and an n, not a real newline: the region
      // is quoted with escapes, which keeps the error on one line.
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

// Checks the order of choice: a service's own endpoint first, then the general endpoint_url, then
// the public host built from the region. The steps change one config in turn, so each relies on
// what the earlier ones set.
TEST(AwsEndpoint, PublicHostsAndOverrides) {
  Config config;
  config.region = "us-west-2";
  EXPECT_EQ(*ResolveEndpoint(config, STSService()), "https://sts.us-west-2.amazonaws.com");
  EXPECT_EQ(*ResolveEndpoint(config, SSOService()), "https://portal.sso.us-west-2.amazonaws.com");
  EXPECT_EQ(*ResolveEndpoint(config, SSOOIDCService()), "https://oidc.us-west-2.amazonaws.com");
  // A region of the China partition takes the suffix amazonaws.com.cn in place of amazonaws.com.
  config.region = "cn-northwest-1";
  EXPECT_EQ(*ResolveEndpoint(config, EKSService()), "https://eks.cn-northwest-1.amazonaws.com.cn");
  config.endpoint_url = "http://127.0.0.1:5000/";
  EXPECT_EQ(*ResolveEndpoint(config, EKSService()), "http://127.0.0.1:5000");
  config.service_endpoints["SSO_OIDC"] = "http://127.0.0.1:6000";
  EXPECT_EQ(*ResolveEndpoint(config, SSOOIDCService()), "http://127.0.0.1:6000");
  // The entry for SSO_OIDC applies to that service alone; STS still gets the general endpoint,
  // without its trailing slash.
  EXPECT_EQ(*ResolveEndpoint(config, STSService()), "http://127.0.0.1:5000");
  // endpoint_url is still set here, so the region is checked even when the host does not come from
  // it.
  config.region = "x.evil";
  auto bad = ResolveEndpoint(config, STSService());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid region: \"x.evil\"");
}

}  // namespace
}  // namespace halcyra::cloud::aws
