// FakeRespServer: a one-connection RESP server on a loopback port, for the few replies a
// real Redis cannot be made to give on demand. It answers each command it reads with the
// next scripted reply (raw RESP text) and closes the connection when the script runs out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace zelvor_encrypted_index::testing_support {

class FakeRespServer {
 public:
  explicit FakeRespServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_(1, [this](int listener) { Serve(listener); }) {}

  int port() const { return server_.port(); }
  // The commands received, each as its argument list (valid once the client has its replies).
  const std::vector<std::vector<std::string>>& commands() const { return commands_; }

 private:
  void Serve(int listener) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    std::string buffer;
    size_t position = 0;
    for (const std::string& reply : replies_) {
      std::vector<std::string> command;
      if (!ReadCommand(client, buffer, position, command)) break;
      commands_.push_back(std::move(command));
      if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(client);
  }

  // Reads "*<n>\r\n" followed by n "$<len>\r\n<bytes>\r\n" parts.
  static bool ReadCommand(int fd, std::string& buffer, size_t& position, std::vector<std::string>& out) {
    const auto line = [&](std::string& text) {
      for (;;) {
        const size_t end = buffer.find("\r\n", position);
        if (end != std::string::npos) {
          text = buffer.substr(position, end - position);
          position = end + 2;
          return true;
        }
        if (!Fill(fd, buffer)) return false;
      }
    };
    std::string header;
    if (!line(header) || header.empty() || header[0] != '*') return false;
    const int count = std::stoi(header.substr(1));
    for (int i = 0; i < count; ++i) {
      if (!line(header)) return false;
      const size_t length = std::stoul(header.substr(1));
      while (buffer.size() < position + length + 2) {
        if (!Fill(fd, buffer)) return false;
      }
      out.push_back(buffer.substr(position, length));
      position += length + 2;
    }
    return true;
  }

  static bool Fill(int fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t received = ::recv(fd, chunk, sizeof(chunk), 0);
    if (received <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(received));
    return true;
  }

  std::vector<std::string> replies_;
  std::vector<std::vector<std::string>> commands_;
  LoopbackServer server_;  // last: its thread reads the members above
};

}  // namespace zelvor_encrypted_index::testing_support
