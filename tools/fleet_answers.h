// The agent's record of the requests it applied: request id, result code and
// the answer it published, so that a request the broker delivers twice
// (QoS 1 may) is answered again from the record and never applied twice.
// A Set is marked pending before it is applied; a pending mark without its
// record means the agent stopped in between, and only then is the store's
// change history asked whether the Set went in (its origin names the
// request).
// A file of its own, treated as hostile until checked: a regular file, not
// a link, of one name, owned by the agent's user, written by no one else.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

struct AppliedRequest {
  uint32_t result = 0;
  std::string answer;
};

struct FleetAnswers {
  std::string path;
  int fd = -1;
  std::map<std::string, AppliedRequest> applied;
  std::deque<std::string> order;  // ids, oldest first: the oldest go first when full
  std::set<std::string> pending;  // marked, not recorded

  FleetAnswers() = default;
  FleetAnswers(const FleetAnswers&) = delete;
  FleetAnswers& operator=(const FleetAnswers&) = delete;
  ~FleetAnswers() { Close(); }

  // Opens (or makes, mode 0600) and reads the file; a record cut short by a
  // crash is dropped and the file written anew without it.
  bool Open(const std::string& file, std::string* error);
  const AppliedRequest* Find(const std::string& id) const;
  bool IsPending(const std::string& id) const { return pending.count(id) != 0; }
  // Appends "about to apply id" and waits until it is on disk.
  bool MarkPending(const std::string& id, std::string* error);
  // Appends the record and waits until it is on disk.
  bool Record(const std::string& id, uint32_t result, const std::string& answer, std::string* error);
  void Close();
};

// Where the record lives when agent.conf names none: beside the agent's
// state, /var/lib/kestro/ for root, $XDG_STATE_HOME/kestro/ for a user.
std::string DefaultAnswersPath();
