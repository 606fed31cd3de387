/*
 * Checks which source of S3 credentials wins, how profiles in a shared credentials file are
 * parsed, and what the error says when nothing usable is found. The fixture writes two credentials
 * files under a temporary home folder before each test and removes the folder afterwards. Each
 * case then hands the resolver a config and a map that stands in for the process environment, with
 * HOME or AWS_SHARED_CREDENTIALS_FILE pointing at those files. Successful results are compared
 * field by field, failures by the start and end of the message.
 */
#include "remote_storage/s3_credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/thrown_message.h"
#include "support/unique_index_name.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::ResolveS3Credentials;
using internal::backing_store::S3Config;
using internal::backing_store::S3Credentials;
using Environment = std::map<std::string, std::string>;

// A name missing from the map is passed on as nullopt, but a name mapped to "" is passed on as a
// present, empty string. The half-environment case depends on that difference: its empty secret
// reaches the resolver and must still count as no secret.
S3Credentials Resolve(const S3Config& config, const Environment& environment) {
  return ResolveS3Credentials(config, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional(found->second);
  });
}

class S3CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / zelvor::test_support::UniqueIndexName("s3-credentials");
    std::filesystem::create_directories(home_ / ".aws");
    Write(home_ / ".aws" / "credentials",
          "# comment\n[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key=homesecret\n");
    // The work profile holds the hard parsing cases: blanks inside the brackets, an upper-case key
    // name, blanks around values, and a secret ending in '=', so a line may be split only at its
    // first '='. The half profile has no secret and feeds the last error case.
    Write(home_ / "other",
          "[default]\naws_access_key_id=D\naws_secret_access_key=d\n\n"
          "; another profile\n[ work ]\n  AWS_ACCESS_KEY_ID = WORKKEY  \naws_secret_access_key = work/secret+=\n"
          "aws_session_token = tok\n[half]\naws_access_key_id = ONLY\n");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a resolver can read it.
  static void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path home_;
};

TEST_F(S3CredentialsTest, SourcesInOrder) {
  S3Config with_keys;
  with_keys.access_key = "ADDRKEY";
  with_keys.secret_key = "addrsecret";
  S3Config access_key_only;
  access_key_only.access_key = "ADDRKEY";
  const std::string home = home_.string();
  const std::string other = (home_ / "other").string();
  // HOME is set here too, so the cases using these keys also show that a complete environment
  // beats the file: ENVKEY is expected, not HOMEKEY.
  const Environment keys{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}, {"HOME", home}};

  const struct {
    const char* name;
    S3Config config;
    Environment environment;
    S3Credentials expected;
  } cases[] = {
      {"address keys win over the environment", with_keys, keys, {"ADDRKEY", "addrsecret", ""}},
      {"an access key alone in the address is not used", access_key_only, keys, {"ENVKEY", "envsecret", ""}},
      {"session token from the environment",
       S3Config{},
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}, {"AWS_SESSION_TOKEN", "envtoken"}},
       {"ENVKEY", "envsecret", "envtoken"}},
      {"half the environment falls through to the file",
       S3Config{},
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", ""}, {"HOME", home}},
       {"HOMEKEY", "homesecret", ""}},
      {"the default profile of ~/.aws/credentials", S3Config{}, {{"HOME", home}}, {"HOMEKEY", "homesecret", ""}},
      {"a named profile of a named file",
       S3Config{},
       {{"AWS_SHARED_CREDENTIALS_FILE", other}, {"AWS_PROFILE", "work"}, {"HOME", home}},
       {"WORKKEY", "work/secret+=", "tok"}},
      {"the named file's default profile", S3Config{}, {{"AWS_SHARED_CREDENTIALS_FILE", other}}, {"D", "d", ""}},
  };
  for (const auto& c : cases) {
    const S3Credentials got = Resolve(c.config, c.environment);
    EXPECT_EQ(got.access_key, c.expected.access_key) << c.name;
    EXPECT_EQ(got.secret_key, c.expected.secret_key) << c.name;
    EXPECT_EQ(got.session_token, c.expected.session_token) << c.name;
  }
}

TEST_F(S3CredentialsTest, NoCredentialsIsAClearError) {
  const std::string other = (home_ / "other").string();
  const struct {
    Environment environment;
    std::string says;
  } cases[] = {
      {{}, "there is no shared credentials file (HOME is not set)"},
      {{{"HOME", (home_ / "nowhere").string()}}, "the shared credentials file " + (home_ / "nowhere").string() +
                                                      "/.aws/credentials cannot be read"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", other}, {"AWS_PROFILE", "absent"}},
       "the shared credentials file " + other + " has no profile 'absent'"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", other}, {"AWS_PROFILE", "half"}},
       "profile 'half' of " + other + " lacks aws_access_key_id or aws_secret_access_key"},
  };
  // Only the fixed opening and the final reason are compared; wording between them can change
  // without breaking the test.
  for (const auto& c : cases) {
    const std::string message =
        zelvor::test_support::ThrownMessage<std::runtime_error>([&] { (void)Resolve(S3Config{}, c.environment); });
    EXPECT_TRUE(message.starts_with("No S3 credentials found: ")) << message;
    EXPECT_TRUE(message.ends_with(c.says)) << message;
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
