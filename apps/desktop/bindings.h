// The table of bound methods: every method the page may call, as
// "Service.Method", with its arguments decoded from the page's JSON array
// and its result encoded as the service's JSON record.
//
// The table is checked by the compiler: each row names a member function,
// whose arity and argument types the row's handler takes from its type, so
// renaming a method or changing an argument's type breaks the build instead
// of the page.
//
// Thread-safety: the handlers keep no state; they may run on many threads
// at once, as the services allow.
#pragma once

#include <vector>

#include "internal/shell/registry.h"

namespace varlo::service {
class Accounts;
class Actions;
class Agents;
class Attachments;
class Compose;
class Contacts;
class DesktopSearch;
class Mailbox;
class Meetings;
class Network;
class Print;
class RemoteSearch;
class Settings;
class Threads;
class Updates;
}  // namespace varlo::service

namespace varlo::desktop {

// The bound services, borrowed; each must outlive the methods bound to it.
// A null service still gives its rows (so the names can be listed without a
// database); calling one of them fails with "<name>: not available".
struct BoundServices {
  service::Mailbox* Mailbox = nullptr;
  service::Threads* Threads = nullptr;
  service::Accounts* Accounts = nullptr;
  service::Actions* Actions = nullptr;
  service::Compose* Compose = nullptr;
  service::Meetings* Meetings = nullptr;
  service::Attachments* Attachments = nullptr;
  service::DesktopSearch* DesktopSearch = nullptr;
  service::RemoteSearch* RemoteSearch = nullptr;
  service::Contacts* Contacts = nullptr;
  service::Settings* Settings = nullptr;
  service::Network* Network = nullptr;
  service::Updates* Updates = nullptr;
  service::Print* Print = nullptr;
  service::Agents* Agents = nullptr;
};

// One row per bound method of the fifteen services.
//
// Arguments: a JSON null gives the argument's empty value; otherwise a text
// must be a JSON string, a whole number an integer within the type's range
// (or a float without a fraction), a flag a boolean, a list an array and a
// record an object, whose keys the service's records read. Results: a
// method without one answers null; an empty list answers [].
std::vector<shell::Method> BindServices(const BoundServices& services);

}  // namespace varlo::desktop
