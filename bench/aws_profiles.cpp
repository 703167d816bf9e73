// bench_aws_profiles: our AWS files and signing beside botocore on the same
// input, measured in the same run (botocore timed inside Python, without
// the interpreter's start-up).
//
// 1. ListProfiles over a ~/.aws/config of 2 000 profiles and 200 SSO
//    sessions (plus their credentials file) beside botocore's
//    Session().available_profiles on the same files, a fresh session each
//    time (both read and parse both files).
// 2. One profile's credential resolution (load the configuration of the
//    profile from both files, then its static keys) beside botocore's
//    Session(profile=...).get_credentials().
// 3. SigV4 signing of 10 000 STS requests beside botocore's SigV4Auth.
// Target: at least 10x botocore in each.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/config.h"
#include "cloud/aws/sigv4.h"
#include "cloud/aws_provider.h"
#include "common/process.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;

// Writes a synthetic AWS home directory, times the C++ code on it, then has a Python child run the
// same three tasks with botocore on the same files. WriteFiles must come first, and the directory
// has to survive until the child exits. The child returns its medians as JSON on standard output,
// and Report prints each pair with its ratio. Round counts, signing count and profile name are
// handed to Python as arguments so both sides do equal work.
constexpr int kProfiles = 2000;
// Matches the number of SSO profiles: one in ten of 2 000 is 200, so each session is referenced by
// exactly one profile.
constexpr int kSessions = 200;
constexpr int kSignings = 10000;
// Used for listing and credential resolution on both sides. Signing uses 3 rounds instead, since
// one round already covers 10 000 requests.
constexpr int kRounds = 30;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// For an even count this is the upper of the two middle values, index 15 of 30. The Python median
// uses the same index, so the two sides stay comparable.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Discards what f returns, so callers pass results out through captured variables. Rounds must be
// at least 1, because Median reads an element.
template <typename F>
double MedianMs(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Steady::now();
    f();
    times.push_back(Ms(Steady::now() - start));
  }
  return Median(times);
}

// Both streams close when the function returns, which flushes them before a reader opens the
// files.
void WriteFiles(const std::string& home) {
  std::filesystem::create_directories(home + "/.aws");
  std::ofstream config(home + "/.aws/config");
  std::ofstream credentials(home + "/.aws/credentials");
  config << "[default]\nregion = us-east-1\noutput = json\n\n";
  for (int s = 0; s < kSessions; ++s) {
    config << fmt::format("[sso-session corp{}]\nsso_start_url = https://corp{}.awsapps.com/start\n"
                          "sso_region = eu-west-1\nsso_registration_scopes = sso:account:access\n\n",
                          s, s);
  }
  for (int p = 0; p < kProfiles; ++p) {
    // Profiles 0, 10, 20 and so on use SSO and get no credentials entry; the other 1 800 have
    // static keys. For p = 1230 the session is corp123 and the account id is 000000001230.
    if (p % 10 == 0) {
      config << fmt::format("[profile p{}]\nsso_session = corp{}\nsso_account_id = {:012}\nsso_role_name = Admin\n"
                            "region = eu-west-1\n\n",
                            p, (p / 10) % kSessions, p);
    } else {
      // The comment line and the indented s3 block make the parsers deal with more than plain key
      // and value lines.
      config << fmt::format("# profile {}\n[profile p{}]\nregion = us-west-2\noutput = json\ns3 =\n"
                            "  max_concurrent_requests = 10\n\n",
                            p, p);
      // Padding to 16 digits gives an access key id of 20 characters, the usual length.
      credentials << fmt::format("[p{}]\naws_access_key_id = AKIA{:016}\naws_secret_access_key = secret{}\n\n", p, p, p);
    }
  }
}

// Standard output must hold nothing but the final JSON line, because the caller parses all of it.
// A new Session per call keeps botocore from answering out of an earlier session's parsed files,
// and the imports run before any timer starts.
constexpr const char* kPythonBench = R"PY(
import json, sys, time
import botocore.session
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

rounds, signings, profile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def median_ms(fn, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return times[len(times) // 2]

count = [0]
def listing():
    count[0] = len(botocore.session.Session().available_profiles)
def creds():
    c = botocore.session.Session(profile=profile).get_credentials()
    assert c.access_key, c
creds_auth = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
def sign():
    for i in range(signings):
        req = AWSRequest(method="POST", url="https://sts.us-east-1.amazonaws.com/",
                         headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"},
                         data=("Action=GetCallerIdentity&Version=2011-06-15&N=%d" % i).encode())
        SigV4Auth(creds_auth, "sts", "us-east-1").add_auth(req)

out = {"list_ms": median_ms(listing, rounds), "profiles": count[0], "creds_ms": median_ms(creds, rounds),
       "sign_ms": median_ms(sign, 3)}
print(json.dumps(out))
)PY";

// The ratio is botocore's time over ours, so larger is better: 2 ms against 50 ms prints 25.0x.
void Report(const char* what, double ours, double anchor) {
  fmt::print("{:<44} ours {:9.3f} ms   botocore {:9.3f} ms   ratio {:6.1f}x (target >= 10x)\n", what, ours, anchor,
             anchor / ours);
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/bench-aws-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  std::string home = dir;
  setenv("HOME", home.c_str(), 1);
  // These variables could redirect the lookup to other files, another profile or keys from the
  // environment, and the generated files would then not be what is measured.
  for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                        "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
    unsetenv(v);
  }
  WriteFiles(home);
  // 1001 is not a multiple of ten, so this profile has static keys and resolves from the files
  // alone. A name such as p1000 would select an SSO profile.
  const std::string profile = "p1001";

  cloud::AWSProviderOptions options;
  options.shared = std::make_shared<cloud::AWSSharedState>();
  cloud::AWSProvider provider(options);
  size_t listed = 0;
  double list_ms = MedianMs(kRounds, [&] { listed = provider.ListProfiles()->size(); });
  double creds_ms = MedianMs(kRounds, [&] {
    auto config = cloud::aws::LoadConfig({.profile = profile});
    // A failed lookup could be quicker than a real one, so it aborts instead of entering the
    // median.
    auto creds = config->credentials->Retrieve(Context::Background());
    if (!creds || creds->access_key_id.empty()) std::abort();
  });
  cloud::aws::Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};
  Time now = Time::NowUTC();
  // Adding up the size of the last header value uses each signature's result, and the total
  // decides the exit status at the end.
  size_t signed_bytes = 0;
  double sign_ms = MedianMs(3, [&] {
    for (int i = 0; i < kSignings; ++i) {
      cloud::aws::SignableRequest req;
      req.method = "POST";
      req.host = "sts.us-east-1.amazonaws.com";
      req.path = "/";
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
      // The changing N gives each request a different body and so a different payload hash, as in
      // the Python loop.
      req.body = fmt::format("Action=GetCallerIdentity&Version=2011-06-15&N={}", i);
      signed_bytes += cloud::aws::SignV4(req, keys, "us-east-1", "sts", now).back().second.size();
    }
  });

  ProcessOptions py;
  py.argv = {"python3", "-c", kPythonBench, std::to_string(kRounds), std::to_string(kSignings), profile};
  py.env = EnvironmentWith(CurrentEnvironment(), {{"HOME", home}});
  auto run = RunProcess(Context::Background(), py);
  // Both outcomes below need the directory gone, and the child has finished with it by now.
  std::filesystem::remove_all(home);
  // An empty result means the child could not be run and carries an error; a nonzero exit code
  // means Python itself failed, and its standard error is shown.
  if (!run || run->exit_code != 0) {
    fmt::print("aws_profiles: botocore run failed: {}{}\n", run ? run->stderr_data : run.error().message(), "");
    return 1;
  }
  auto anchor = boost::json::parse(run->stdout_data).as_object();
  fmt::print("profiles listed: ours {}, botocore {}\n", listed, anchor.at("profiles").as_int64());
  // The counts in these labels are plain text and have to be edited along with the constants.
  Report("ListProfiles (2000 profiles, 200 sessions)", list_ms, anchor.at("list_ms").to_number<double>());
  Report("credential resolution of one profile", creds_ms, anchor.at("creds_ms").to_number<double>());
  Report("SigV4 signing of 10000 requests", sign_ms, anchor.at("sign_ms").to_number<double>());
  return signed_bytes > 0 ? 0 : 1;
}
