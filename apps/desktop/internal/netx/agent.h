// The user's SSH agent: where its socket is and whether it holds keys.
//
// The tunnel signs in with the agent's keys only (never a key file or a
// password), so before a connection attempt the agent is asked for its key
// list; the SSH library then signs through the same socket.
//
// Thread-safety: pure functions over the environment and the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace varlo::netx {

// An agent that answered with at least one key.
struct AgentKeys {
  std::string socket;  // the agent's Unix socket
  size_t count = 0;    // keys it listed
};

// $SSH_AUTH_SOCK, else the first of $XDG_RUNTIME_DIR/gcr/ssh,
// $XDG_RUNTIME_DIR/keyring/ssh and $XDG_RUNTIME_DIR/ssh-agent.socket that
// is a socket; "" when there is none. `getenv` reads the environment.
std::string FindAgentSocket(const std::function<std::string(const char*)>& getenv);

// Lists the keys of the agent at `socket`, waiting at most `timeout` for its
// answer. Fails with "cannot connect to ssh-agent: ...", "ssh-agent: ..."
// when it does not list keys, or "ssh-agent has no identities; run ssh-add
// to load your key".
base::Result<AgentKeys> AgentKeysAt(const std::string& socket,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// AgentKeysAt for the socket FindAgentSocket finds in the process's
// environment; "no ssh-agent found (SSH_AUTH_SOCK is not set)" without one.
base::Result<AgentKeys> agentSigners();

}  // namespace varlo::netx
