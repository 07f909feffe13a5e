#include <sys/socket.h>
#include <unistd.h>

#include "internal/agentserver/server.h"

namespace varlo::agentserver {

bool peerIsCurrentUser(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return false;
  }
  // The credentials the peer had when it connected; a descriptor without a
  // peer reports no valid user and is refused with the rest.
  ucred cred{};
  len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  // The real user id never changes in this program; read it once.
  static const uid_t self = getuid();
  return cred.uid == self;
}

}  // namespace varlo::agentserver
