/*
 * Finds the key pair that signs S3 requests by trying the address, the environment and the shared
 * credentials file, and stops at the first that gives both keys. Keys are not combined across
 * sources: an access key in the address with its secret in the environment does not count as a
 * pair from either. Environment variables are read through the lookup passed in, so a caller can
 * supply its own values. When the file is the last hope, each way it can fail has its own ending
 * to a common error text.
 */
#include "remote_storage/s3_credentials.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

std::string Trim(const std::string& text) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char above 127 may have.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
  // For " ab " the range is [1, 3), giving "ab". In a blank text first is the end and last the
  // beginning, so the comparison fails and the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

// A variable that is unset and one set to nothing both give an empty string, so callers need one
// test for the two.
std::string NonEmpty(const S3EnvironmentLookup& environment, const std::string& name) {
  return environment(name).value_or("");
}

// The settings of `profile` in an INI-style credentials file; nothing when the file cannot
// be read. Names are compared in lower case; "#" and ";" start comment lines.
std::optional<std::map<std::string, std::string>> ReadProfile(const std::string& path, const std::string& profile,
                                                              bool& profile_found) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::map<std::string, std::string> settings;
  bool in_profile = false;
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The line is not empty here, which front and back require, and matching both brackets means
    // at least two characters, so size - 2 cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      // Spaces inside the brackets are dropped, so "[ dev ]" names "dev", but the profile name is
      // compared with its case.
      in_profile = Trim(line.substr(1, line.size() - 2)) == profile;
      // Once found, it stays true when later sections begin; it lets the caller tell a missing
      // profile from one without settings.
      profile_found = profile_found || in_profile;
      continue;
    }
    // Only the first "=" splits the line, so a secret containing "=" is kept whole.
    const size_t equals = line.find('=');
    if (!in_profile || equals == std::string::npos) continue;
    std::string name = Trim(line.substr(0, equals));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A repeated name takes its last value, also when the same profile appears in more than one
    // section.
    settings[name] = Trim(line.substr(equals + 1));
  }
  return settings;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The value is copied at once, since the pointer from getenv may stop being valid when the
  // environment changes.
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

S3Credentials ResolveS3Credentials(const S3Config& config, const S3EnvironmentLookup& environment) {
  // One key alone is ignored and the search goes on. Keys from the address carry no session token,
  // even when the environment has one.
  if (!config.access_key.empty() && !config.secret_key.empty()) {
    return S3Credentials{config.access_key, config.secret_key, ""};
  }
  S3Credentials from_environment{NonEmpty(environment, "AWS_ACCESS_KEY_ID"),
                                 NonEmpty(environment, "AWS_SECRET_ACCESS_KEY"),
                                 NonEmpty(environment, "AWS_SESSION_TOKEN")};
  if (!from_environment.access_key.empty() && !from_environment.secret_key.empty()) return from_environment;

  std::string path = NonEmpty(environment, "AWS_SHARED_CREDENTIALS_FILE");
  // Without a file variable and without HOME the path stays empty, which is reported below as
  // having no file to look in.
  if (path.empty()) {
    const std::string home = NonEmpty(environment, "HOME");
    if (!home.empty()) path = home + "/.aws/credentials";
  }
  std::string profile = NonEmpty(environment, "AWS_PROFILE");
  if (profile.empty()) profile = "default";

  const std::string looked = "No S3 credentials found: the address gives no access_key and secret_key, "
                             "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set, and ";
  if (path.empty()) throw std::runtime_error(looked + "there is no shared credentials file (HOME is not set)");
  bool profile_found = false;
  const auto settings = ReadProfile(path, profile, profile_found);
  // An empty optional means the file could not be opened; an open file without the profile gives
  // an empty map and is told apart by profile_found.
  if (!settings) throw std::runtime_error(looked + "the shared credentials file " + path + " cannot be read");
  if (!profile_found) {
    throw std::runtime_error(looked + "the shared credentials file " + path + " has no profile '" + profile + "'");
  }
  // Names must be asked for in lower case, as ReadProfile stores them. A missing one gives an
  // empty string, which is an error for the two keys but not for the session token.
  const auto setting = [&](const std::string& name) {
    const auto found = settings->find(name);
    return found == settings->end() ? std::string() : found->second;
  };
  S3Credentials from_file{setting("aws_access_key_id"), setting("aws_secret_access_key"),
                          setting("aws_session_token")};
  if (from_file.access_key.empty() || from_file.secret_key.empty()) {
    throw std::runtime_error(looked + "profile '" + profile + "' of " + path +
                             " lacks aws_access_key_id or aws_secret_access_key");
  }
  return from_file;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
