/*
 * Turns service member functions into rows that can be called by name with a JSON array of
 * arguments. Bind reads a method's return and parameter types from its pointer, and Make builds
 * them into a handler that keeps the name, the borrowed service pointer and the call. When run,
 * the handler checks the service, decodes the arguments into a tuple with DecodeAll, calls the
 * method with that tuple and hands the result to Encode. The first failure on that path ends it
 * and becomes the answer. The argument count is not checked here, only published as the row's
 * arity.
 */
#include "bindings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/contacts.h"
#include "internal/service/actions/actions.h"
#include "internal/service/actions/meetings.h"
#include "internal/service/agents/agents.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/attachments/print.h"
#include "internal/service/compose/compose.h"
#include "internal/service/reading/remote_search.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"
#include "internal/service/settings/network.h"
#include "internal/service/settings/settings.h"
#include "internal/service/settings/updates.h"

namespace varlo::desktop {
namespace {

using Json = nlohmann::ordered_json;

// What an argument of a parameter type is decoded into: a view is decoded
// into the text it views.
template <class T>
struct StoredFor {
  using type = T;
};
// A string_view decoded directly would view a temporary string that is gone before the service
// runs. The std::string kept in the argument tuple lives until the handler returns, so the view
// made from it is valid for the length of the call.
template <>
struct StoredFor<std::string_view> {
  using type = std::string;
};
// References and const are stripped first, so a const std::string& parameter is decoded into an
// owned std::string.
template <class T>
using Stored = typename StoredFor<std::remove_cvref_t<T>>::type;

// DecodeArg uses this to tell lists from records: a type that is not a bool, an integer, a
// std::string or a std::vector is expected as a JSON object. A parameter of another kind, such as
// a double, needs its own branch there, or its number is refused as not being an object.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// type_name gives the library's word for the value's kind, so the text reads like "expected a
// whole number, got string".
base::Error KindError(std::string_view want, const Json& j) {
  return base::Errorf("expected %s, got %s", want, j.type_name());
}

// Goes through the three ways the library stores a number (unsigned, signed, floating) and checks
// the range before each cast. For a 32-bit int, 120 passes and 4294967296 is refused.
template <class T>
base::Result<T> DecodeInteger(const Json& j) {
  using Limits = std::numeric_limits<T>;
  // This test comes first because is_number_integer is true for unsigned values as well. The
  // parser stores whole numbers without a minus sign as unsigned, and one above the int64_t
  // maximum would turn negative if read through the signed branch.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) return base::Errorf("%d is out of range", v);
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // The lower bound also keeps negatives out of unsigned types, whose minimum is 0. The v > 0
    // test guards the cast to uint64_t: without it -5 would become a huge positive number and be
    // refused as too large.
    if (v < static_cast<int64_t>(Limits::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max()))) {
      return base::Errorf("%d is out of range", v);
    }
    return static_cast<T>(v);
  }
  // The page's numbers are doubles; one without a fraction is a whole number.
  if (j.is_number_float()) {
    double d = j.get<double>();
    // trunc leaves 600.0 as it is, so it decodes to 600, but turns 60.5 into 60, and the mismatch
    // refuses it. isfinite is needed because infinity equals its own trunc.
    if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(Limits::min()) &&
        d <= static_cast<double>(Limits::max())) {
      return static_cast<T>(d);
    }
    return base::Errorf("%s is not a whole number in range", base::EncodeJSON(j));
  }
  // Texts end here too: "60" is not converted to 60.
  return KindError("a whole number", j);
}

// One argument. A null gives the empty value, as the page's undefined
// arguments arrive as null. The JSON library's exceptions (a record's field
// of the wrong type) are turned into the error here, so it names the
// argument.
template <class T>
base::Result<T> DecodeArg(const Json& j) {
  // Taken before the kind checks, which would refuse a null. T{} is 0, false, an empty text or
  // list, or an empty record. This covers a whole argument only: a null inside a list of texts
  // goes to the library's conversion, which throws.
  if (j.is_null()) return T{};
  try {
    // bool must be tested before is_integral_v, which is true for bool too; otherwise true would
    // be refused and a number taken for a flag.
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return KindError("a boolean", j);
      return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger<T>(j);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return KindError("a string", j);
      return j.get<std::string>();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return KindError("an array", j);
      // Only the outer kind has been checked so far; the library converts the elements and throws
      // on a wrong one. For a list of texts given as [1], the catch below answers "json: type must
      // be string, but is number".
      return j.get<T>();
    } else {
      if (!j.is_object()) return KindError("an object", j);
      return j.get<T>();
    }
  } catch (const std::exception& e) {
    return base::json_internal::ConversionError(e);
  }
}

template <class... A, size_t... I>
base::Result<std::tuple<Stored<A>...>> DecodeAll(const std::string& name, const Json& args,
                                                 std::index_sequence<I...>) {
  std::tuple<Stored<A>...> out;
  std::optional<base::Error> err;
  (
      [&] {
        if (err) return;
        // args must hold at least as many elements as the method has parameters, because indexing
        // a const JSON array past its end is undefined. The count therefore has to be compared
        // with the row's arity before the handler runs.
        auto v = DecodeArg<Stored<A>>(args[I]);
        if (!v) {
          err = base::Errorf("%s: argument %d: %v", name, static_cast<int>(I + 1), v.error());
        } else {
          std::get<I>(out) = std::move(*v);
        }
      }(),
      ...);
  if (err) return *err;
  return out;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// A value that is already JSON is passed on as it is. Another type goes through the library's
// conversion for it, so a result type without one fails to build.
template <class T>
Json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else {
    return Json(v);
  }
}

template <class R>
base::Result<Json> Encode(R&& r) {
  using T = std::remove_cvref_t<R>;
  // Success of a Status carries no value to encode, so the page gets null. Here and in the next
  // branch a failure is the service's own error, without the method name that argument errors
  // carry.
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return r.error();
    return Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return r.error();
    return ToJSON(*r);
  } else {
    return ToJSON(r);
  }
}

// The row of one method: `call` runs the service's method with the decoded
// arguments (of the method's parameter types A...) and returns R.
template <class R, class... A, class C, class Fn>
shell::Method Make(std::string name, C* service, Fn call) {
  shell::Method m;
  m.name = name;
  // Taken from the same A... that gives DecodeAll its indexes, so the two cannot disagree.
  m.arity = static_cast<int>(sizeof...(A));
  m.handler = [name, service, call](const Json& args) -> base::Result<Json> {
    // Comes before decoding, so a row without a service gives this error whatever its arguments
    // hold.
    if (service == nullptr) return base::Errorf("%s: not available", name);
    auto decoded = TRY(DecodeAll<A...>(name, args, std::index_sequence_for<A...>{}));
    if constexpr (std::is_void_v<R>) {
      // The tuple's elements are passed as lvalues: a method taking a text by value gets a copy,
      // and one taking an rvalue reference cannot be bound.
      std::apply([&](auto&... a) { call(*service, a...); }, decoded);
      return Json(nullptr);
    } else {
      // The explicit R keeps a returned reference from being copied. Encoding happens while
      // decoded is still alive, so a result that refers to an argument can still be read.
      return Encode(std::apply([&](auto&... a) -> R { return call(*service, a...); }, decoded));
    }
  };
  return m;
}

// C is deduced from both the service pointer and the member pointer, and the two must agree. A
// method inherited from a base class names the base in its type and does not fit here.
template <class C, class R, class... A>
shell::Method Bind(std::string name, C* service, R (C::*method)(A...)) {
  return Make<R, A...>(std::move(name), service,
                       [method](C& s, Stored<A>&... a) -> R { return (s.*method)(a...); });
}

// A pointer to a const method is a type of its own, which the overload above does not accept.
template <class C, class R, class... A>
shell::Method Bind(std::string name, C* service, R (C::*method)(A...) const) {
  return Make<R, A...>(std::move(name), service,
                       [method](C& s, Stored<A>&... a) -> R { return (s.*method)(a...); });
}

// A row whose answer the service's method does not give in bindable form:
// an adapter of (service, arguments...).
template <class C, class R, class... A>
shell::Method Bind(std::string name, C* service, R (*adapter)(C&, A...)) {
  // The service parameter is not part of A..., so it does not count towards the arity:
  // maxAttachmentBytes, which takes just the service, makes a row without arguments.
  return Make<R, A...>(std::move(name), service,
                       [adapter](C& s, Stored<A>&... a) -> R { return adapter(s, a...); });
}

// The link's status after the attempt, or the attempt's failure: the page's
// call is rejected with the failure's text, as every other failed call.
base::Result<agentskill::ToolStatus> installCommandLineTool(service::Agents& agents) {
  auto [status, outcome] = agents.InstallCommandLineTool();
  // A row answers either a value or an error, so the status is dropped when the attempt failed.
  if (!outcome) return outcome.error();
  return status;
}

// The compose service's limit for one attached file, which the page checks
// before it reads a file.
int64_t maxAttachmentBytes(service::Compose&) { return service::kMaxDraftAttachmentBytes; }

}  // namespace

// The row's name is made from the very tokens that name the member, so the
// two cannot drift apart.
#define VARLO_BIND(Service, Method) \
  Bind(#Service "." #Method, services.Service, &service::Service::Method)

// The pointers are copied out of services into the handlers, so the struct itself may be a
// temporary. A new method needs a row here and its name in the bindings test's list, which is
// compared with these rows.
std::vector<shell::Method> BindServices(const BoundServices& services) {
  // VARLO_BIND(Mailbox, Sidebar) becomes Bind("Mailbox.Sidebar", services.Mailbox,
  // &service::Mailbox::Sidebar), so a field of BoundServices must bear its class's name. A row
  // with an adapter is written out by hand, as its function is not a member of the service.
  return {
      // Mailbox
      VARLO_BIND(Mailbox, Sidebar),
      VARLO_BIND(Mailbox, Folders),
      // Threads
      VARLO_BIND(Threads, List),
      VARLO_BIND(Threads, Get),
      VARLO_BIND(Threads, MarkRead),
      VARLO_BIND(Threads, FetchMessageBody),
      VARLO_BIND(Threads, ListSnoozed),
      VARLO_BIND(Threads, FetchRemoteImage),
      // Accounts
      VARLO_BIND(Accounts, List),
      VARLO_BIND(Accounts, AddGmail),
      VARLO_BIND(Accounts, AddOutlook),
      VARLO_BIND(Accounts, CancelSignIn),
      VARLO_BIND(Accounts, GmailSecurityStatus),
      VARLO_BIND(Accounts, AddFastmail),
      VARLO_BIND(Accounts, DetectImap),
      VARLO_BIND(Accounts, AddImap),
      VARLO_BIND(Accounts, AddGmailAppPassword),
      VARLO_BIND(Accounts, Reconnect),
      VARLO_BIND(Accounts, ReconnectImap),
      VARLO_BIND(Accounts, BeginRemoval),
      VARLO_BIND(Accounts, Remove),
      VARLO_BIND(Accounts, RemovalStatus),
      VARLO_BIND(Accounts, RemovalStatuses),
      VARLO_BIND(Accounts, RevokeGoogleGrant),
      // Actions
      VARLO_BIND(Actions, Archive),
      VARLO_BIND(Actions, Trash),
      VARLO_BIND(Actions, Move),
      VARLO_BIND(Actions, MarkRead),
      VARLO_BIND(Actions, MarkUnread),
      VARLO_BIND(Actions, MarkAllRead),
      VARLO_BIND(Actions, Snooze),
      VARLO_BIND(Actions, Unsnooze),
      VARLO_BIND(Actions, EmptySpam),
      VARLO_BIND(Actions, Undo),
      VARLO_BIND(Actions, DebugLog),
      VARLO_BIND(Actions, LogMove),
      // Compose
      VARLO_BIND(Compose, StartDraft),
      VARLO_BIND(Compose, GetDraft),
      VARLO_BIND(Compose, SaveDraft),
      VARLO_BIND(Compose, SetDraftAccount),
      VARLO_BIND(Compose, PushDraft),
      VARLO_BIND(Compose, Discard),
      VARLO_BIND(Compose, Send),
      VARLO_BIND(Compose, SendNow),
      VARLO_BIND(Compose, UndoSend),
      VARLO_BIND(Compose, RetrySend),
      VARLO_BIND(Compose, ListOutbox),
      VARLO_BIND(Compose, StartReply),
      VARLO_BIND(Compose, StartForward),
      VARLO_BIND(Compose, OpenDraftThread),
      VARLO_BIND(Compose, OpenDraftMessage),
      VARLO_BIND(Compose, DiscardDraftMessage),
      VARLO_BIND(Compose, AddAttachment),
      VARLO_BIND(Compose, RemoveAttachment),
      VARLO_BIND(Compose, OpenAttachment),
      VARLO_BIND(Compose, CopyAttachmentToClipboard),
      VARLO_BIND(Compose, SaveAttachmentAs),
      Bind("Compose.MaxAttachmentBytes", services.Compose, &maxAttachmentBytes),
      // Meetings
      VARLO_BIND(Meetings, Respond),
      // Attachments
      VARLO_BIND(Attachments, Download),
      VARLO_BIND(Attachments, SaveAs),
      VARLO_BIND(Attachments, OpenAttachment),
      VARLO_BIND(Attachments, CopyToClipboard),
      VARLO_BIND(Attachments, DataURI),
      VARLO_BIND(Attachments, OpenInFinder),
      VARLO_BIND(Attachments, SaveAllToFolder),
      VARLO_BIND(Attachments, SaveAllAsZip),
      // DesktopSearch (the page's "Search")
      VARLO_BIND(DesktopSearch, Local),
      VARLO_BIND(DesktopSearch, LocalCount),
      VARLO_BIND(DesktopSearch, ServerEnabled),
      // RemoteSearch
      VARLO_BIND(RemoteSearch, Page),
      VARLO_BIND(RemoteSearch, Cutoff),
      VARLO_BIND(RemoteSearch, EndSearch),
      VARLO_BIND(RemoteSearch, TakeLocal),
      VARLO_BIND(RemoteSearch, TakeLocalAndAct),
      VARLO_BIND(RemoteSearch, AwaitAction),
      // Contacts
      VARLO_BIND(Contacts, Suggest),
      VARLO_BIND(Contacts, Save),
      VARLO_BIND(Contacts, Hide),
      // Settings
      VARLO_BIND(Settings, PollIntervalSeconds),
      VARLO_BIND(Settings, SetPollIntervalSeconds),
      VARLO_BIND(Settings, TimeFormat),
      VARLO_BIND(Settings, SetTimeFormat),
      VARLO_BIND(Settings, Hour12),
      VARLO_BIND(Settings, SystemHourCycle),
      VARLO_BIND(Settings, Theme),
      VARLO_BIND(Settings, SetTheme),
      VARLO_BIND(Settings, AccountOrder),
      VARLO_BIND(Settings, SetAccountOrder),
      VARLO_BIND(Settings, HiddenFolderIDs),
      VARLO_BIND(Settings, SetFolderShown),
      VARLO_BIND(Settings, GetSignature),
      VARLO_BIND(Settings, GetAccountSignature),
      VARLO_BIND(Settings, SetSignature),
      VARLO_BIND(Settings, SharedSignatureEnabled),
      VARLO_BIND(Settings, SetSharedSignatureEnabled),
      VARLO_BIND(Settings, SharedSignature),
      VARLO_BIND(Settings, SetSharedSignature),
      VARLO_BIND(Settings, NotificationsEnabled),
      VARLO_BIND(Settings, SetNotificationsEnabled),
      VARLO_BIND(Settings, RemoteImagesAlwaysLoad),
      VARLO_BIND(Settings, SetRemoteImagesAlwaysLoad),
      VARLO_BIND(Settings, AllowImagesFrom),
      VARLO_BIND(Settings, IsImageSenderAllowed),
      VARLO_BIND(Settings, RemoveAllowedImageSender),
      VARLO_BIND(Settings, ListAllowedImageSenders),
      VARLO_BIND(Settings, OpenExternalURL),
      VARLO_BIND(Settings, ListFromAccountRules),
      VARLO_BIND(Settings, SetFromAccountRule),
      VARLO_BIND(Settings, RemoveFromAccountRule),
      // Network
      VARLO_BIND(Network, GetNetworkConfig),
      VARLO_BIND(Network, SetNetworkConfig),
      VARLO_BIND(Network, TestSSHConnection),
      VARLO_BIND(Network, ActivitySnapshot),
      VARLO_BIND(Network, RefreshAll),
      VARLO_BIND(Network, AckErrors),
      VARLO_BIND(Network, ClearErrors),
      // Updates
      VARLO_BIND(Updates, GetUpdateStatus),
      VARLO_BIND(Updates, OpenDownloadPage),
      // Print
      VARLO_BIND(Print, Document),
      VARLO_BIND(Print, ChoosePDFPath),
      VARLO_BIND(Print, ExportPDF),
      VARLO_BIND(Print, ReportExportFailure),
      // Agents
      VARLO_BIND(Agents, AgentAccessEnabled),
      VARLO_BIND(Agents, SetAgentAccessEnabled),
      VARLO_BIND(Agents, AgentAccessLevels),
      VARLO_BIND(Agents, AgentAccessLevel),
      VARLO_BIND(Agents, SetAgentAccessLevel),
      VARLO_BIND(Agents, AgentActivity),
      VARLO_BIND(Agents, ClearAgentActivity),
      VARLO_BIND(Agents, AgentSendsToday),
      VARLO_BIND(Agents, AgentSkillStatuses),
      VARLO_BIND(Agents, InstallAgentSkill),
      VARLO_BIND(Agents, RemoveAgentSkill),
      VARLO_BIND(Agents, CopyAgentSkill),
      VARLO_BIND(Agents, RefreshAgentSkills),
      VARLO_BIND(Agents, CommandLineToolStatus),
      Bind("Agents.InstallCommandLineTool", services.Agents, &installCommandLineTool),
  };
}

#undef VARLO_BIND

}  // namespace varlo::desktop
