// Task priority levels, events and event groups, timers on the virtual
// clock, Stall, the watchdog, the monotonic counter and the small memory
// services (CalculateCrc32, CopyMem, SetMem).
//
// Time passes only when someone lets it pass: Stall, WaitForEvent, or
// AdvanceTime from a test or scenario. When it passes, due timers fire in
// order of their deadline, each at its own virtual time; their notification
// functions run once the current TPL allows. An expired watchdog ends the
// boot with a cold reset.
#ifndef AMTBOOT_HOSTSIM_CORE_EVENTS_H
#define AMTBOOT_HOSTSIM_CORE_EVENTS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"

namespace hostsim {

// "TPL_CALLBACK", or the number for levels without a name.
std::string TplName(EFI_TPL tpl);

class Events : public Component {
 public:
  // A periodic timer of period 0 fires on every tick of the timer interrupt.
  static constexpr uint64_t kTimerTickUs = 10000;
  // A WaitForEvent that lets this much virtual time pass without any of its
  // events becoming signalled is taken for a hang.
  static constexpr uint64_t kWaitHangLimitUs = 24ull * 3600 * 1000000;

  explicit Events(Platform &platform);
  ~Events() override;

  // ---- TPL ----
  EFI_TPL CurrentTpl() const { return tpl_; }
  // RaiseTPL/RestoreTPL with their checks (misuse is a defect and changes
  // nothing).
  EFI_TPL Raise(EFI_TPL new_tpl);
  void Restore(EFI_TPL old_tpl);
  // Raises to at least `tpl` for the platform's own work; never a defect.
  class InternalRaise {
   public:
    InternalRaise(Events &events, EFI_TPL tpl);
    ~InternalRaise();
    InternalRaise(const InternalRaise &) = delete;
    InternalRaise &operator=(const InternalRaise &) = delete;

   private:
    Events &events_;
    EFI_TPL saved_;
  };

  // ---- Events (the same rules and statuses as the boot services) ----
  EFI_STATUS Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                    const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS Wait(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS SetTimer(EFI_EVENT event, UINT32 type, UINT64 trigger_100ns);
  // Signals every event of a group, as signalling one member would.
  void SignalGroup(const EFI_GUID &group);

  bool IsEvent(EFI_EVENT event) const;
  // True while the notification function of a member of the
  // exit-boot-services group runs (and what it calls).
  bool InExitBootServicesNotify() const { return exit_notify_depth_ != 0; }
  // False for events that are not live.
  bool IsSignaled(EFI_EVENT event) const;
  bool IsNotifyPending(EFI_EVENT event) const;
  size_t LiveEventCount() const { return live_.size(); }
  // "event 3" (creation order), or a description of an unknown value.
  std::string EventName(EFI_EVENT event) const;
  // Called with each event as it is closed (the protocol database drops its
  // notify registrations).
  void OnEventClosed(std::function<void(EFI_EVENT)> hook) { close_hooks_.push_back(std::move(hook)); }

  // ---- Time ----
  // Moves the virtual clock forward, firing due timers, scheduled actions
  // and the watchdog in time order.
  void AdvanceTime(uint64_t us);
  // Fires what is due at the current virtual time.
  void RunTimers();
  // Runs `action` when virtual time reaches `time_us` (a key press, a device
  // that becomes ready...). WaitForEvent counts it as something that can
  // still happen.
  void ScheduleAt(uint64_t time_us, std::string what, std::function<void()> action);
  // The virtual time of the earliest timer, scheduled action or watchdog
  // expiry still to come (it may be due already); nullopt when none is.
  std::optional<uint64_t> NextDueUs() const;
  // The processor has stopped for good (a fault nothing serves, a program
  // that spins): with the watchdog armed, time runs to its deadline and it
  // resets the machine; otherwise the machine halts. Throws BootEnded with
  // `why` as the halt's detail.
  [[noreturn]] void Hang(const std::string &why);
  EFI_STATUS Stall(UINTN us);
  EFI_STATUS SetWatchdog(UINTN seconds, UINT64 code, UINTN data_size, const CHAR16 *data);
  std::optional<uint64_t> WatchdogDeadline() const { return watchdog_deadline_; }
  EFI_STATUS NextMonotonicCount(UINT64 *count);
  // ExitBootServices turns the timer interrupt off: no timer event and no
  // watchdog fires any more (scheduled actions still run).
  void StopTimers() { timers_stopped_ = true; }

 private:
  struct Event {
    uint64_t number = 0;
    UINT32 type = 0;
    EFI_TPL notify_tpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    void *context = nullptr;
    bool in_group = false;
    EFI_GUID group{};
    bool signaled = false;
    bool queued = false;
    EFI_TIMER_DELAY timer = TimerCancel;
    uint64_t deadline_us = 0;
    uint64_t period_us = 0;
    uint64_t timer_seq = 0;
    bool closed = false;
  };
  struct Scheduled {
    std::string what;
    std::function<void()> action;
  };

  Event *Lookup(EFI_EVENT event) const;
  void MarkSignaled(Event *e);
  void Queue(Event *e);
  void Dequeue(Event *e);
  // Runs queued notifications of levels above `level`, highest first.
  void Dispatch(EFI_TPL level);
  // Earliest due thing; what kind it is.
  enum class Due { None, Timer, Action, Watchdog };
  Due NextDue(uint64_t *when, Event **timer) const;
  void FireNext(Due due, Event *timer);
  [[noreturn]] void ExpireWatchdog();
  bool TimersEnabled() const { return !timers_stopped_ && tpl_ < TPL_HIGH_LEVEL; }

  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t next_number_ = 1;
  uint64_t next_timer_seq_ = 1;
  std::map<EFI_EVENT, Event *> live_;
  // Every event ever created, closed ones included, so that a value is never
  // reused and a stale one can still be named.
  std::map<const void *, std::unique_ptr<Event>> all_;
  std::vector<Event *> order_;  // creation order
  std::deque<Event *> queues_[TPL_HIGH_LEVEL + 1];
  std::multimap<uint64_t, Scheduled> scheduled_;
  std::vector<std::function<void(EFI_EVENT)>> close_hooks_;
  std::optional<uint64_t> watchdog_deadline_;
  UINT64 watchdog_code_ = 0;
  uint64_t monotonic_ = 0;
  unsigned exit_notify_depth_ = 0;
  bool timers_stopped_ = false;
};

}  // namespace hostsim

#endif
