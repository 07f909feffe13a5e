// AUTHENTICATE with any SASL mechanism (and SASL-IR's initial response),
// UNAUTHENTICATE (RFC 8437) and ENABLE (RFC 5161) for the extensions this
// client handles once enabled.
//
// Thread-safety: Authenticate holds the connection's write lock for the
// whole exchange, so other commands wait; the others behave like any
// command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/types/capset.h"

namespace varlo::imapclient {

// A SASL mechanism's client side, supplied by the caller.
class SASLClient {
 public:
  virtual ~SASLClient() = default;
  struct Start {
    std::string Mechanism;
    // Absent and empty differ: an empty response is sent as "=".
    std::optional<std::string> InitialResponse;
  };
  virtual base::Result<Start> Begin() = 0;
  // The response to a server challenge.
  virtual base::Result<std::string> Next(const std::string& challenge) = 0;
};

class AuthenticateCommand final : public Command {
 protected:
  bool ChangesCaps() const override { return true; }
  void OnComplete(Client& client, const base::Status& outcome) override;
};

class UnauthenticateCommand final : public Command {
 protected:
  bool ChangesCaps() const override { return true; }
  void OnComplete(Client& client, const base::Status& outcome) override;
};

struct EnableData {
  imap::CapSet Caps;  // what the server's ENABLED answer listed
};

class EnableCommand final : public Command {
 public:
  base::Status Wait(EnableData* data);

 private:
  friend class Client;
  EnableData data_;
};

}  // namespace varlo::imapclient
