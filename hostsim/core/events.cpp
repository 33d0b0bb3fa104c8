#include "hostsim/core/events.h"

#include <algorithm>
#include <cstring>

#include "hostsim/core/crc32.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/text/guid_names.h"
#include "hostsim/text/text_encoding.h"
#include "platform/event_groups.h"

namespace hostsim {

namespace {


// Raise and Restore accept just these four levels. Create is looser and takes any notify level
// above TPL_APPLICATION up to TPL_HIGH_LEVEL.
bool ValidTplLevel(EFI_TPL tpl) {
  return tpl == TPL_APPLICATION || tpl == TPL_CALLBACK || tpl == TPL_NOTIFY || tpl == TPL_HIGH_LEVEL;
}

// Matches the whole value instead of testing bits, so a mix such as EVT_NOTIFY_WAIT |
// EVT_NOTIFY_SIGNAL, or EVT_RUNTIME alone, is refused.
bool ValidEventType(UINT32 type) {
  switch (type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
    case EVT_RUNTIME | EVT_NOTIFY_SIGNAL:
    case EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_SIGNAL:
      return true;
    default:
      return false;
  }
}

std::string TypeText(UINT32 type) {
  // The two complete types are compared before the single bits because they contain those bits:
  // EVT_SIGNAL_EXIT_BOOT_SERVICES would otherwise come out as plain NOTIFY_SIGNAL.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) return "SIGNAL_EXIT_BOOT_SERVICES";
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return "SIGNAL_VIRTUAL_ADDRESS_CHANGE";
  std::string text;
  auto add = [&text](const char *part) { text += text.empty() ? part : std::string("|") + part; };
  if (type & EVT_RUNTIME) add("RUNTIME");
  if (type & EVT_TIMER) add("TIMER");
  if (type & EVT_NOTIFY_WAIT) add("NOTIFY_WAIT");
  if (type & EVT_NOTIFY_SIGNAL) add("NOTIFY_SIGNAL");
  return text.empty() ? "plain" : text;
}

// The service table holds plain function pointers without an object argument, so the current
// platform's Events is looked up on each call.
Events &TheEvents() { return Platform::Current().Get<Events>(); }

// ---- EFIAPI services ----

EFI_TPL EFIAPI RaiseTplService(EFI_TPL NewTpl) {
  CheckServiceCall(Service::RaiseTPL);
  return TheEvents().Raise(NewTpl);
}

VOID EFIAPI RestoreTplService(EFI_TPL OldTpl) {
  CheckServiceCall(Service::RestoreTPL);
  TheEvents().Restore(OldTpl);
}

EFI_STATUS EFIAPI CreateEventService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event) {
  CheckServiceCall(Service::CreateEvent);
  return TheEvents().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  CheckServiceCall(Service::CreateEventEx);
  // Create looks at an explicit group before the one implied by the type, so without this test the
  // caller's group would silently replace the implied one.
  if (EventGroup != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument,
                                     "CreateEventEx with an event group and a type that implies one");
    return EFI_INVALID_PARAMETER;
  }
  return TheEvents().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  CheckServiceCall(Service::SetTimer);
  // The delay type is passed on as a number so that SetTimer can refuse values outside the
  // enumeration.
  return TheEvents().SetTimer(Event, RawEnum(Type), TriggerTime);
}

EFI_STATUS EFIAPI WaitForEventService(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  CheckServiceCall(Service::WaitForEvent);
  return TheEvents().Wait(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT Event) {
  CheckServiceCall(Service::SignalEvent);
  return TheEvents().Signal(Event);
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT Event) {
  CheckServiceCall(Service::CloseEvent);
  return TheEvents().Close(Event);
}

EFI_STATUS EFIAPI CheckEventService(EFI_EVENT Event) {
  CheckServiceCall(Service::CheckEvent);
  return TheEvents().Check(Event);
}

EFI_STATUS EFIAPI StallService(UINTN Microseconds) {
  CheckServiceCall(Service::Stall);
  return TheEvents().Stall(Microseconds);
}

EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  CheckServiceCall(Service::SetWatchdogTimer);
  return TheEvents().SetWatchdog(Timeout, WatchdogCode, DataSize, WatchdogData);
}

EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64 *Count) {
  CheckServiceCall(Service::GetNextMonotonicCount);
  return TheEvents().NextMonotonicCount(Count);
}

EFI_STATUS EFIAPI CalculateCrc32Service(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  CheckServiceCall(Service::CalculateCrc32);
  // A size of zero is an error here, while CopyMem and SetMem below accept it and do nothing.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "CalculateCrc32 with no data or no result pointer");
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemService(VOID *Destination, VOID *Source, UINTN Length) {
  CheckServiceCall(Service::CopyMem);
  // The ranges may overlap, hence memmove. The length test keeps null pointers with a zero length
  // away from the C library, which does not allow them.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMemService(VOID *Buffer, UINTN Size, UINT8 Value) {
  CheckServiceCall(Service::SetMem);
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return "TPL " + std::to_string(tpl);
  }
}

Events::Events(Platform &platform) : Component(platform) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  bs->RaiseTPL = &RaiseTplService;
  bs->RestoreTPL = &RestoreTplService;
  bs->CreateEvent = &CreateEventService;
  bs->CreateEventEx = &CreateEventExService;
  bs->SetTimer = &SetTimerService;
  bs->WaitForEvent = &WaitForEventService;
  bs->SignalEvent = &SignalEventService;
  bs->CloseEvent = &CloseEventService;
  bs->CheckEvent = &CheckEventService;
  bs->Stall = &StallService;
  bs->SetWatchdogTimer = &SetWatchdogTimerService;
  bs->GetNextMonotonicCount = &GetNextMonotonicCountService;
  bs->CalculateCrc32 = &CalculateCrc32Service;
  bs->CopyMem = &CopyMemService;
  bs->SetMem = &SetMemService;
}

Events::~Events() = default;

// ---- TPL ----

EFI_TPL Events::Raise(EFI_TPL new_tpl) {
  if (!ValidTplLevel(new_tpl)) {
    platform_.ReportDefect(DefectKind::TplMisuse, "RaiseTPL to " + TplName(new_tpl) + ", not a task priority level");
    // After misuse the caller gets the unchanged level, so a later RestoreTPL with this value is
    // still valid.
    return tpl_;
  }
  if (new_tpl < tpl_) {
    platform_.ReportDefect(DefectKind::TplMisuse,
                           "RaiseTPL to " + TplName(new_tpl) + " below the current " + TplName(tpl_));
    return tpl_;
  }
  // Nothing is dispatched on a raise: a higher level can only hold back more notifications, not
  // release any.
  EFI_TPL old = tpl_;
  tpl_ = new_tpl;
  return old;
}

void Events::Restore(EFI_TPL old_tpl) {
  if (!ValidTplLevel(old_tpl)) {
    platform_.ReportDefect(DefectKind::TplMisuse,
                           "RestoreTPL to " + TplName(old_tpl) + ", not a task priority level");
    return;
  }
  if (old_tpl > tpl_) {
    platform_.ReportDefect(DefectKind::TplMisuse,
                           "RestoreTPL to " + TplName(old_tpl) + " above the current " + TplName(tpl_));
    return;
  }
  // Has to be worked out before Dispatch, which leaves tpl_ at old_tpl and so hides that the level
  // was TPL_HIGH_LEVEL.
  const bool interrupts_back = tpl_ == TPL_HIGH_LEVEL && old_tpl < TPL_HIGH_LEVEL;
  // Notifications held back by the old level run before the caller continues. Going from
  // TPL_HIGH_LEVEL to TPL_APPLICATION runs queued TPL_NOTIFY work first, then TPL_CALLBACK work.
  Dispatch(old_tpl);
  tpl_ = old_tpl;
  // Timer interrupts held off at TPL_HIGH_LEVEL are taken now.
  if (interrupts_back) RunTimers();
}

Events::InternalRaise::InternalRaise(Events &events, EFI_TPL tpl) : events_(events), saved_(events.tpl_) {
  // A request at or below the current level leaves it alone, so nested platform code can state the
  // minimum it needs without knowing its caller's level.
  if (tpl > events.tpl_) events.tpl_ = tpl;
}

Events::InternalRaise::~InternalRaise() {
  if (saved_ < events_.tpl_) {
    events_.Dispatch(saved_);
    events_.tpl_ = saved_;
  }
}

// Takes one notification at a time and searches again from the top, because the one that just ran
// may have queued others at a higher level. Within one level the order is first in, first out.
// Calls nest: a TPL_CALLBACK notification that signals a TPL_NOTIFY event has that event's
// notification run inside its own SignalEvent call, while another TPL_CALLBACK event waits until
// it has returned.
void Events::Dispatch(EFI_TPL level) {
  for (;;) {
    // Zero can stand for "nothing pending" because Create admits no notify level at or below
    // TPL_APPLICATION, so no event is ever queued at level 0.
    EFI_TPL pending = 0;
    for (EFI_TPL l = TPL_HIGH_LEVEL; l > level; --l) {
      if (!queues_[l].empty()) {
        pending = l;
        break;
      }
    }
    if (pending == 0) break;
    Event *e = queues_[pending].front();
    queues_[pending].pop_front();
    // Cleared before the call, so that the notification can signal its own event and have it
    // queued again.
    e->queued = false;
    tpl_ = pending;
    // A signal event is signalled again from the moment its notification runs.
    if (e->type & EVT_NOTIFY_SIGNAL) e->signaled = false;
    EFI_EVENT_NOTIFY notify = e->notify;
    void *context = e->context;
    if (platform_.GetTrace().Records("event-notify")) {
      platform_.GetTrace().Add("event-notify", "notify " + EventName(e) + " at " + TplName(pending),
                               {{"event", e->number}, {"tpl", pending}});
    }
    {
      // Counted while an exit-boot-services notification (and whatever it
      // calls) runs, also when it ends the boot.
      struct ExitNotifyScope {
        // A depth, not a flag: one member's notification can signal the group again and so run
        // another member's notification inside its own.
        unsigned &depth;
        bool counted;
        ~ExitNotifyScope() {
          if (counted) --depth;
        }
      } scope{exit_notify_depth_, e->in_group && GuidEqual(e->group, gEfiEventExitBootServicesGuid)};
      // Whether this call counts was settled when the scope was built, so the decrement in the
      // destructor matches this increment on a normal return and on an exception.
      if (scope.counted) ++exit_notify_depth_;
      CallCode(notify, e, context);
    }
    // The notification may have closed its own event. Using e here still works because all_ keeps
    // closed events allocated.
    if (tpl_ != pending) {
      platform_.ReportDefect(DefectKind::TplMisuse, "the notification of " + EventName(e) + " returned at " +
                                                        TplName(tpl_) + "; it ran at " + TplName(pending));
      tpl_ = pending;
    }
  }
  // Callers that pass tpl_ itself get their level back here, after the notifications have run at
  // their own levels.
  tpl_ = level;
}

// ---- Events ----

Events::Event *Events::Lookup(EFI_EVENT event) const {
  // The handle is only compared as a map key and not dereferenced, so null, closed and made-up
  // values simply give a null result.
  auto it = live_.find(event);
  return it == live_.end() ? nullptr : it->second;
}

bool Events::IsEvent(EFI_EVENT event) const { return Lookup(event) != nullptr; }

bool Events::IsSignaled(EFI_EVENT event) const {
  Event *e = Lookup(event);
  return e != nullptr && e->signaled;
}

bool Events::IsNotifyPending(EFI_EVENT event) const {
  Event *e = Lookup(event);
  return e != nullptr && e->queued;
}

std::string Events::EventName(EFI_EVENT event) const {
  // Searches all_ instead of live_, so that a report about a stale handle can still give the
  // event's number.
  auto it = all_.find(event);
  if (it != all_.end()) return "event " + std::to_string(it->second->number) + (it->second->closed ? " (closed)" : "");
  return "unknown event " + HexLower(reinterpret_cast<uintptr_t>(event));
}

EFI_STATUS Events::Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                          const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "CreateEvent with a null event pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (!ValidEventType(type)) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "CreateEvent of type " + HexLower(type) + ", not a valid combination");
    return EFI_INVALID_PARAMETER;
  }
  // The exit-boot-services and virtual-address-change types include the EVT_NOTIFY_SIGNAL bit, so
  // they are checked here too. For types without a notify bit, the function and level are stored
  // unchecked, since such events are never queued.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (notify == nullptr) {
      platform_.ReportDefect(DefectKind::InvalidArgument, "CreateEvent of a notify event without a notify function");
      return EFI_INVALID_PARAMETER;
    }
    // This range also keeps notify_tpl a valid index into queues_, which has TPL_HIGH_LEVEL + 1
    // entries.
    if (notify_tpl <= TPL_APPLICATION || notify_tpl > TPL_HIGH_LEVEL) {
      platform_.ReportDefect(DefectKind::InvalidArgument, "CreateEvent with notify " + TplName(notify_tpl));
      return EFI_INVALID_PARAMETER;
    }
  }
  auto owned = std::make_unique<Event>();
  Event *e = owned.get();
  e->number = next_number_++;
  e->type = type;
  e->notify_tpl = notify_tpl;
  e->notify = notify;
  // CreateEventEx takes a const context, but the notification function receives a plain pointer;
  // the cast only bridges the two signatures.
  e->context = const_cast<void *>(context);
  if (group != nullptr) {
    e->in_group = true;
    e->group = *group;
  } else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e->in_group = true;
    e->group = gEfiEventExitBootServicesGuid;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e->in_group = true;
    e->group = gEfiEventVirtualAddressChangeGuid;
  }
  // The address of the Event is the handle the caller gets. all_ takes ownership, while order_ and
  // live_ hold plain pointers into it; from here on owned is empty and e must be used.
  all_[e] = std::move(owned);
  order_.push_back(e);
  live_[e] = e;
  *event = e;
  std::string text = "CreateEvent " + EventName(e) + " " + TypeText(type);
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) text += " " + TplName(notify_tpl);
  if (e->in_group) text += " group " + GuidName(e->group);
  if (platform_.GetTrace().Records("event")) platform_.GetTrace().Add("event", text, {{"event", e->number}, {"type", type}});
  return EFI_SUCCESS;
}

void Events::Queue(Event *e) {
  // An event sits in its queue at most once, so repeated requests before it runs lead to one
  // notification.
  if (e->queued) return;
  e->queued = true;
  queues_[e->notify_tpl].push_back(e);
}

void Events::Dequeue(Event *e) {
  if (!e->queued) return;
  // notify_tpl is not changed after Create, so this is the queue that Queue put the event in.
  auto &q = queues_[e->notify_tpl];
  q.erase(std::remove(q.begin(), q.end(), e), q.end());
  e->queued = false;
}

// Only marks and queues; the caller must dispatch afterwards. This lets SignalGroup mark all
// members before any notification runs. Signalling an event that is already signalled has no
// effect, so two signals before a notification starts produce one call.
void Events::MarkSignaled(Event *e) {
  if (e->signaled) return;
  e->signaled = true;
  if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
}

EFI_STATUS Events::Signal(EFI_EVENT event) {
  Event *e = Lookup(event);
  if (e == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidEvent, "SignalEvent of " + EventName(event));
    return EFI_INVALID_PARAMETER;
  }
  // The group includes the event itself, and SignalGroup does the dispatching.
  if (e->in_group) {
    SignalGroup(e->group);
    return EFI_SUCCESS;
  }
  MarkSignaled(e);
  // Runs the notification at once if its level is above the current one; otherwise it stays queued
  // until the level drops.
  Dispatch(tpl_);
  return EFI_SUCCESS;
}

// Marks every live member first and dispatches once after the loop. A notification run inside the
// loop could create an event and so grow order_ while it is being walked. It also means that
// members run by level, highest first, and in creation order only within a level.
void Events::SignalGroup(const EFI_GUID &group) {
  size_t members = 0;
  for (Event *e : order_) {
    if (!e->closed && e->in_group && GuidEqual(e->group, group)) {
      ++members;
      MarkSignaled(e);
    }
  }
  if (members != 0) {
    if (platform_.GetTrace().Records("event")) platform_.GetTrace().Add("event",
                             "signal group " + GuidName(group) + " (" + std::to_string(members) +
                                 (members == 1 ? " event)" : " events)"),
                             {{"group", GuidToText(group)}, {"members", members}});
  }
  Dispatch(tpl_);
}

EFI_STATUS Events::Check(EFI_EVENT event) {
  Event *e = Lookup(event);
  if (e == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidEvent, "CheckEvent of " + EventName(event));
    return EFI_INVALID_PARAMETER;
  }
  if (e->type & EVT_NOTIFY_SIGNAL) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "CheckEvent of " + EventName(event) + ", a NOTIFY_SIGNAL event");
    return EFI_INVALID_PARAMETER;
  }
  // Brings timers up to date first, so that one whose deadline has been reached counts as
  // signalled. Notifications run by this may close the event, hence the second lookup.
  RunTimers();
  e = Lookup(event);
  // The notification of a NOTIFY_WAIT event gets the chance to signal it now. If the current level
  // is not below its notify level, it stays queued and the result is EFI_NOT_READY.
  if (e != nullptr && !e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    Queue(e);
    Dispatch(tpl_);
    e = Lookup(event);  // the notification may have closed it
  }
  if (e == nullptr || !e->signaled) return EFI_NOT_READY;
  // Success consumes the signal: a second check returns EFI_NOT_READY unless something has
  // signalled the event again.
  e->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS Events::Wait(UINTN count, EFI_EVENT *events, UINTN *index) {
  // Above TPL_APPLICATION (a TPL misuse the service reports) nothing can
  // become signalled: the firmware refuses the wait.
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (count == 0 || events == nullptr || index == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "WaitForEvent with no events or no index pointer");
    return EFI_INVALID_PARAMETER;
  }
  // The hang limit is measured from here over the whole wait, not anew for each round.
  const uint64_t start = platform_.GetClock().NowUs();
  for (;;) {
    // Polls in array order, so the lowest index wins when several events are signalled. A bad
    // handle is reported only when the loop reaches it; a signalled event before it ends the wait
    // with success.
    for (UINTN i = 0; i < count; ++i) {
      Event *e = Lookup(events[i]);
      if (e == nullptr) {
        platform_.ReportDefect(DefectKind::InvalidEvent, "WaitForEvent on " + EventName(events[i]));
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (e->type & EVT_NOTIFY_SIGNAL) {
        platform_.ReportDefect(DefectKind::InvalidArgument,
                               "WaitForEvent on " + EventName(events[i]) + ", a NOTIFY_SIGNAL event");
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (Check(events[i]) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    uint64_t when = 0;
    Event *timer = nullptr;
    Due due = NextDue(&when, &timer);
    // The first comparison keeps the subtraction from wrapping when the due item is already
    // overdue. An armed watchdog also counts as something due, so a wait with nothing else pending
    // ends in its reset if it expires within the limit. Unrelated periodic timers keep the wait
    // going only until the limit is passed.
    if (due == Due::None || (when > start && when - start > kWaitHangLimitUs)) {
      std::string why = due == Due::None ? "nothing can signal its events" : "none of its events is signalled within 24 hours";
      platform_.ReportDefect(DefectKind::Other, "WaitForEvent would hang: " + why);
      throw BootEnded{BootEnded::Reason::Halt, EfiResetCold, "WaitForEvent would hang"};
    }
    const uint64_t now = platform_.GetClock().NowUs();
    // Jumps straight to the next due item instead of ticking. An overdue item gives an advance of
    // zero, which still fires it.
    AdvanceTime(when > now ? when - now : 0);
  }
}

EFI_STATUS Events::Close(EFI_EVENT event) {
  Event *e = Lookup(event);
  if (e == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidEvent, "CloseEvent of " + EventName(event));
    return EFI_INVALID_PARAMETER;
  }
  // A notification that is queued but has not started is dropped with the event.
  Dequeue(e);
  e->timer = TimerCancel;
  e->closed = true;
  live_.erase(event);
  if (platform_.GetTrace().Records("event")) platform_.GetTrace().Add("event", "CloseEvent " + EventName(e), {{"event", e->number}});
  // The hooks run once the event is out of live_, so IsEvent already returns false for it, while
  // EventName can still name it.
  for (auto &hook : close_hooks_) hook(event);
  return EFI_SUCCESS;
}

EFI_STATUS Events::SetTimer(EFI_EVENT event, UINT32 type, UINT64 trigger_100ns) {
  Event *e = Lookup(event);
  if (e == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidEvent, "SetTimer of " + EventName(event));
    return EFI_INVALID_PARAMETER;
  }
  if (!(e->type & EVT_TIMER) || (type != TimerCancel && type != TimerPeriodic && type != TimerRelative)) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "SetTimer of " + EventName(event) + (e->type & EVT_TIMER ? " with an unknown delay type"
                                                                                    : ", not a timer event"));
    return EFI_INVALID_PARAMETER;
  }
  // Replaces any earlier setting. Cancelling stops future expiries only; a signal already given
  // and a notification already queued remain.
  e->timer = static_cast<EFI_TIMER_DELAY>(type);
  if (type == TimerCancel) return EFI_SUCCESS;
  // Converts 100 ns units to microseconds, rounding up so that a timer does not fire early: 15
  // units, or 1.5 us, become 1 + 1 = 2. Dividing first avoids the wrap that adding before the
  // division could cause near the maximum.
  uint64_t us = trigger_100ns / 10 + (trigger_100ns % 10 != 0 ? 1 : 0);
  const uint64_t now = platform_.GetClock().NowUs();
  // Only a periodic timer has its zero replaced by the tick length. A relative timer of zero is
  // due at once, but fires when time is next processed, not within this call.
  e->period_us = type == TimerPeriodic ? (us == 0 ? kTimerTickUs : us) : 0;
  e->deadline_us = now + (type == TimerPeriodic ? e->period_us : us);
  e->timer_seq = next_timer_seq_++;
  if (platform_.GetTrace().Records("event")) platform_.GetTrace().Add("event",
                           "SetTimer " + EventName(e) + (type == TimerPeriodic ? " periodic " : " relative ") +
                               std::to_string(type == TimerPeriodic ? e->period_us : us) + " us",
                           {{"event", e->number}, {"deadline_us", e->deadline_us}});
  return EFI_SUCCESS;
}

// ---- Time ----

Events::Due Events::NextDue(uint64_t *when, Event **timer) const {
  // The later comparisons are strict, so at equal times a timer goes before a scheduled action and
  // the watchdog comes last. An action due at the very moment the watchdog expires can therefore
  // still disarm it.
  Due due = Due::None;
  uint64_t best = 0;
  uint64_t best_seq = 0;
  if (TimersEnabled()) {
    for (const auto &[value, e] : live_) {
      (void)value;
      if (e->timer == TimerCancel) continue;
      // Equal deadlines are settled by timer_seq, so the timer that was set first fires first,
      // independent of the address order of live_.
      if (due == Due::None || e->deadline_us < best || (e->deadline_us == best && e->timer_seq < best_seq)) {
        due = Due::Timer;
        best = e->deadline_us;
        best_seq = e->timer_seq;
        *timer = e;
      }
    }
  }
  if (!scheduled_.empty() && (due == Due::None || scheduled_.begin()->first < best)) {
    due = Due::Action;
    best = scheduled_.begin()->first;
  }
  if (TimersEnabled() && watchdog_deadline_ && (due == Due::None || *watchdog_deadline_ < best)) {
    due = Due::Watchdog;
    best = *watchdog_deadline_;
  }
  *when = best;
  return due;
}

void Events::FireNext(Due due, Event *timer) {
  switch (due) {
    case Due::None:
      return;
    case Due::Timer:
      // The timer is rearmed or disarmed before it is signalled, so that a SetTimer call made by
      // the notification is not overwritten.
      if (timer->timer == TimerPeriodic) {
        // Counts from the old deadline, not from now, so periods do not drift and missed ones are
        // made up. With a period of 10000 us due at 10000 but first served at 35000, it fires for
        // 10000, 20000 and 30000 and is next due at 40000.
        timer->deadline_us += timer->period_us;
      } else {
        timer->timer = TimerCancel;
      }
      if (timer->in_group) {
        SignalGroup(timer->group);
      } else {
        MarkSignaled(timer);
        Dispatch(tpl_);
      }
      return;
    case Due::Action: {
      auto it = scheduled_.begin();
      // Moved out and erased before it runs, because the action may schedule others, let time pass
      // or end the boot by throwing, and must not be found again.
      Scheduled s = std::move(it->second);
      scheduled_.erase(it);
      if (platform_.GetTrace().Records("event")) platform_.GetTrace().Add("event", s.what, {{"scheduled", true}});
      s.action();
      return;
    }
    case Due::Watchdog:
      ExpireWatchdog();
      return;
  }
}

void Events::ExpireWatchdog() {
  // Cleared before the throw, so the same deadline cannot expire a second time.
  watchdog_deadline_.reset();
  platform_.GetTrace().Add("boot", "watchdog expired (code " + HexLower(watchdog_code_) + "): cold reset",
                           {{"watchdog_code", watchdog_code_}});
  throw BootEnded{BootEnded::Reason::Reset, EfiResetCold, kWatchdogExpiredDetail};
}

std::optional<uint64_t> Events::NextDueUs() const {
  uint64_t when = 0;
  Event *timer = nullptr;
  if (NextDue(&when, &timer) == Due::None) return std::nullopt;
  return when;
}

void Events::Hang(const std::string &why) {
  if (TimersEnabled() && watchdog_deadline_) {
    Clock &clock = platform_.GetClock();
    if (*watchdog_deadline_ > clock.NowUs()) clock.Advance(*watchdog_deadline_ - clock.NowUs());
    ExpireWatchdog();
  }
  throw BootEnded{BootEnded::Reason::Halt, EfiResetCold, why};
}

void Events::AdvanceTime(uint64_t us) {
  Clock &clock = platform_.GetClock();
  // The end point is fixed on entry, so time that notifications let pass counts towards it.
  // Advancing by 100 from 0 with a timer at 40 whose notification stalls for 80 ends at 120, and
  // the last step then adds nothing.
  const uint64_t target = clock.NowUs() + us;
  for (;;) {
    uint64_t when = 0;
    Event *timer = nullptr;
    // Asked afresh each round, since what just fired may have set, cancelled or closed any of the
    // others.
    Due due = NextDue(&when, &timer);
    if (due == Due::None || when > target) break;
    if (when > clock.NowUs()) clock.Advance(when - clock.NowUs());
    FireNext(due, timer);
  }
  if (target > clock.NowUs()) clock.Advance(target - clock.NowUs());
}

void Events::RunTimers() { AdvanceTime(0); }

void Events::ScheduleAt(uint64_t time_us, std::string what, std::function<void()> action) {
  // A time already past is accepted; the action then runs when time is next processed. Actions for
  // the same time run in the order they were scheduled, as a multimap keeps equal keys in
  // insertion order.
  scheduled_.emplace(time_us, Scheduled{std::move(what), std::move(action)});
}

EFI_STATUS Events::Stall(UINTN us) {
  AdvanceTime(us);
  return EFI_SUCCESS;
}

EFI_STATUS Events::SetWatchdog(UINTN seconds, UINT64 code, UINTN data_size, const CHAR16 *data) {
  if (data_size != 0 && data == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "SetWatchdogTimer with data size but no data");
    return EFI_INVALID_PARAMETER;
  }
  watchdog_code_ = code;
  if (seconds == 0) {
    if (watchdog_deadline_) platform_.GetTrace().Add("boot", "watchdog disarmed", {{"watchdog_seconds", 0}});
    watchdog_deadline_.reset();
    return EFI_SUCCESS;
  }
  // The largest number of whole seconds that fits between now and the end of the clock's range,
  // 18446744073709 when the clock is at 0. A longer timeout is pinned to the maximum, as the
  // multiplication would otherwise wrap into a short one.
  const uint64_t limit = (UINT64_MAX - platform_.GetClock().NowUs()) / 1000000;
  const uint64_t us = seconds > limit ? UINT64_MAX - platform_.GetClock().NowUs() : uint64_t{seconds} * 1000000;
  watchdog_deadline_ = platform_.GetClock().NowUs() + us;
  platform_.GetTrace().Add("boot", "watchdog armed: " + std::to_string(seconds) + " s, code " + HexLower(code),
                           {{"watchdog_seconds", seconds}, {"watchdog_code", code}});
  return EFI_SUCCESS;
}

// Hands out the value before the increment, so the first call yields 0.
EFI_STATUS Events::NextMonotonicCount(UINT64 *count) {
  if (count == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "GetNextMonotonicCount with a null pointer");
    return EFI_INVALID_PARAMETER;
  }
  *count = monotonic_++;
  return EFI_SUCCESS;
}

}  // namespace hostsim
