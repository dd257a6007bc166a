/*
 * Keeps sessions in memory. TSessionList chains entries by hash into 256 buckets and owns them, in
 * creation order, in a vector. TSession wraps the list with one mutex and time stamps. Times are
 * local date-times in days, so an idle age in minutes is the difference in days times 1440. A
 * timer, attached once, runs Sweep to drop idle sessions; the destructor removes that timer.
 */
#include <algorithm>
#include <ctime>

#include "config/UHash.h"
#include "platform/Time.h"
#include "web/Vantoril.h"

namespace castavel {

namespace {

constexpr double kIdleMinutes = 20;
constexpr double kMinutesPerDay = 1440;
constexpr double kUnixEpochDays = 25569;  // 1970-01-01 counted from 1899-12-30

}  // namespace

// ---- TSessionList ----

uint32_t TSessionList::HashOf(std::string_view id) { return THash::HashOf(id); }

void TSessionList::Add(std::string_view id, std::string_view values, double now) {
  if (id.empty()) return;
  auto entry = std::make_unique<TSessionListItem>();
  entry->Id = std::string(id);
  entry->Values = std::string(values);
  entry->LastAccess = now;
  // A new entry goes to the head of its chain. Add never checks for an existing id, so Find meets
  // the newest entry of a duplicate id first.
  TSessionListItem& head = Buckets[HashOf(id) % kBuckets];
  entry->Next = head.Next;
  head.Next = entry.get();
  Order.push_back(std::move(entry));
}

TSessionListItem* TSessionList::Find(std::string_view id) const {
  for (TSessionListItem* entry = Buckets[HashOf(id) % kBuckets].Next; entry != nullptr;
       entry = entry->Next)
    if (entry->Id == id) return entry;
  return nullptr;
}

TSessionItem TSessionList::Get(std::string_view id) const {
  const TSessionListItem* entry = Find(id);
  if (entry == nullptr) return {};
  return {entry->Id, entry->Values, entry->LastAccess};
}

void TSessionList::Update(std::string_view id, std::string_view values, double now) {
  if (TSessionListItem* entry = Find(id)) {
    entry->Values = std::string(values);
    entry->LastAccess = now;
  }
}

void TSessionList::Touch(std::string_view id, double now) {
  if (TSessionListItem* entry = Find(id)) entry->LastAccess = now;
}

void TSessionList::Remove(std::string_view id) {
  // Starting at the bucket's sentinel lets the first entry of a chain be unlinked like any other.
  TSessionListItem* previous = &Buckets[HashOf(id) % kBuckets];
  TSessionListItem* entry = previous->Next;
  while (entry != nullptr && entry->Id != id) {
    previous = entry;
    entry = entry->Next;
  }
  if (entry == nullptr) return;
  previous->Next = entry->Next;
  // The entry is unlinked before its owner in Order is erased, so no chain keeps a pointer to
  // freed memory. The search through Order is linear.
  auto owned = std::find_if(Order.begin(), Order.end(),
                            [entry](const auto& candidate) { return candidate.get() == entry; });
  if (owned != Order.end()) Order.erase(owned);
}

void TSessionList::Clear() {
  // The chain heads are cut before Order frees the entries.
  for (TSessionListItem& head : Buckets) head.Next = nullptr;
  Order.clear();
}

TSessionItem TSessionList::ItemAt(int index) const {
  if (index < 0 || index >= Count()) return {};
  const TSessionListItem& entry = *Order[static_cast<size_t>(index)];
  return {entry.Id, entry.Values, entry.LastAccess};
}

// ---- TSession ----

TSession::TSession() = default;

TSession::~TSession() {
  // The timer callback captures this, so the timer goes before the table is torn down.
  if (timer_attached_ && remove_timer_) remove_timer_(timer_id_);
  std::lock_guard<std::mutex> lock(mutex_);
  Table.Clear();
}

void TSession::AttachTimer(AddTimer add, RemoveTimer remove) {
  if (!add || timer_attached_) return;
  timer_id_ = add(kSweepIntervalMs, [this] { Sweep(); });
  remove_timer_ = std::move(remove);
  timer_attached_ = true;
}

double TSession::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The UTC offset turns UTC into local time. For example, 86400 seconds with offset 0 gives 25569
  // + 1 = 25570.
  const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(UtcOffsetSeconds(now.tv_sec)) +
                         static_cast<double>(now.tv_nsec) / 1e9;
  return kUnixEpochDays + seconds / 86400.0;
}

void TSession::Touch(std::string_view id) {
  const double now = Now();
  std::lock_guard<std::mutex> lock(mutex_);
  Table.Touch(id, now);
}

TSessionItem TSession::Get(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Table.Get(id);
}

void TSession::SetValue(std::string_view id, std::string_view name, std::string_view value) {
  TNameValueList pairs('=', ";");
  const double now = Now();
  // Held from the lookup to the store: two requests with the same new id make one session.
  std::lock_guard<std::mutex> lock(mutex_);
  TSessionItem item = Table.Get(id);
  // An empty Id means no session. A new session trims the value and the stored text; an existing
  // session stores the value as given.
  if (item.Id.empty()) {
    pairs.SetValue(name, TrimControls(value));
    Table.Add(id, TrimControls(pairs.Text()), now);
  } else {
    pairs.SetText(item.Values);
    pairs.SetValue(name, value);
    Table.Update(id, pairs.Text(), now);
  }
}

void TSession::Remove(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Table.Remove(id);
}

void TSession::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  Table.Clear();
}

void TSession::Sweep() { Sweep(Now()); }

void TSession::Sweep(double now) {
  // One hold for the whole sweep, so no request sees it half done.
  std::lock_guard<std::mutex> lock(mutex_);
  // Walking backwards keeps the positions still to visit valid while Remove erases from Order.
  for (int position = Table.Count() - 1; position >= 0; --position) {
    TSessionItem item = Table.ItemAt(position);
    // For example, LastAccess 0.5 and now 0.515 give 0.015 × 1440 = 21.6 minutes, which is over
    // 20, so the session is removed.
    if ((now - item.LastAccess) * kMinutesPerDay > kIdleMinutes) Table.Remove(item.Id);
  }
}

int TSession::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Table.Count();
}

TSessionItem TSession::ItemAt(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Table.ItemAt(index);
}

}  // namespace castavel
