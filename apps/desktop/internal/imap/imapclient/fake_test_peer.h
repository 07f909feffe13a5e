// Test helper: a Client connected to a scripted peer (tests/imapfake) whose
// failures are reported when the fixture goes away.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "imapfake/fake.h"
#include "internal/imap/imapclient/client.h"

namespace varlo::imapclient::testing {

struct Fake {
  std::unique_ptr<imapfake::Server> server;
  std::unique_ptr<Client> client;

  // Checks the script's own expectations once the client is gone.
  ~Fake() {
    client.reset();
    if (server) {
      for (const std::string& f : server->Failures()) ADD_FAILURE() << "server: " << f;
    }
  }
  Client& operator*() { return *client; }
  Client* operator->() { return client.get(); }
};

inline void Start(Fake& f, std::function<void(imapfake::Peer&)> script, Options opts = {},
                  base::Context ctx = base::Context::Background()) {
  auto server = imapfake::Server::Start(std::move(script));
  ASSERT_TRUE(server.has_value()) << server.error().text();
  f.server = std::move(*server);
  auto client = DialInsecure(ctx, f.server->Address(), &opts);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  f.client = std::move(*client);
}

// A greeting with these capabilities, so that no CAPABILITY goes out.
inline std::string Greeting(const std::string& caps = "IMAP4rev1 LITERAL+ UIDPLUS MOVE") {
  return "* OK [CAPABILITY " + caps + "] ready\r\n";
}

}  // namespace varlo::imapclient::testing
