// Local servers of scripts/test-services for a benchmark run: started by the constructor in a
// temporary folder, stopped (and the folder removed) by the destructor.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace zelvor_bench {

class BenchServices {
 public:
  // `services`: the names test-services takes, separated by spaces (e.g. "postgres redis").
  explicit BenchServices(const std::string& services)
      : state_(std::filesystem::temp_directory_path() / ("zelvor_bench_services_" + std::to_string(::getpid()))) {
    Run("start", " " + services);
    std::ifstream env(state_ / "env");
    std::string line;
    while (std::getline(env, line)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  ~BenchServices() {
    Run("stop", "");
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
  BenchServices(const BenchServices&) = delete;
  BenchServices& operator=(const BenchServices&) = delete;

  // The value test-services wrote for `name` (say "ZELVOR_TEST_REDIS"); null when the service
  // did not start.
  const std::string* Find(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
  }

 private:
  void Run(const std::string& command, const std::string& services) {
    const std::string line =
        std::string(ZELVOR_SOURCE_DIR) + "/scripts/test-services " + command + " " + state_.string() + services;
    if (std::system(line.c_str()) != 0) std::fprintf(stderr, "test-services %s failed\n", command.c_str());
  }

  std::filesystem::path state_;
  std::map<std::string, std::string> values_;
};

}  // namespace zelvor_bench
