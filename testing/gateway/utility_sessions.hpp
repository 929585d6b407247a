// The gateway's side of a bulk job's sessions: a control session logs on asking for a logon
// sequence number, and the job's other sessions log on carrying that number to join it. A number
// that names no live control session is refused.
//
// One registry serves every connection of a gateway, each on its own thread, so it has its own
// lock. What a connection holds of it is a lease: when the connection's session state goes (the
// connection ended) or the session logs off, the lease is dropped and the registry notes the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamar::gateway {

// The Connect parcel's fields: partition (blanks at the end removed), logon sequence number and
// connect function (0 an ordinary session, 1 a control session, 2 a session that joins one).
struct ConnectFields {
    std::string partition;
    uint32_t logonSequenceNumber = 0;
    uint16_t connectFunction = 0;
};
std::optional<ConnectFields> readConnectFields(std::span<const uint8_t> body);
// Partition names are compared without regard to ASCII case.
bool iequalsAscii(std::string_view a, std::string_view b);

// A fault of one connection of a bulk load, picked by its role in the job and its number among
// the job's sessions of that role (1 for the first to join; the control session is always 1):
// `Stall` leaves every message from the connection's `after`+1-th request message (Start,
// Continue, Abort) on unanswered, Logoff included; `StallLogoff` leaves its Logoff alone unanswered; `Count` answers its data messages
// with an activity count of `count`. The first job with such a session takes the fault.
enum class LoadRole { Control, Sql, RushFill };
struct LoadFault {
    enum class Kind { Stall, StallLogoff, Count };
    LoadRole role = LoadRole::Control;
    int number = 1;
    Kind kind = Kind::Stall;
    int after = 0;
    uint64_t count = 0;
};
// "loadfault ROLE[:N] stall|logoff|count [after=N] [count=N]" (ROLE control, sql or rushfill), or
// "loadfault none".
std::optional<std::optional<LoadFault>> parseLoadFault(const std::string& line);

class UtilitySessions {
public:
    struct Member {
        int connection = 0;
        uint32_t sessionNumber = 0;
        std::string partition;
        bool ended = false;
    };
    struct Control {
        int connection = 0;
        uint32_t sessionNumber = 0;
        bool ended = false;
        std::vector<Member> members;  // in the order they joined
    };
    using Lease = std::shared_ptr<void>;

    // A new control session; `lsn` receives its number, never 0.
    Lease openControl(int connection, uint32_t sessionNumber, uint32_t& lsn);
    // Joins a session to the live control session `lsn`; null when there is none. With `most`, a
    // session of a partition that already has that many members is not joined and `full` is set:
    // counted and joined under one lock, so sessions logging on side by side cannot both take the
    // last place.
    Lease join(uint32_t lsn, int connection, uint32_t sessionNumber, std::string partition,
               std::optional<size_t> most = std::nullopt, bool* full = nullptr);

    std::optional<Control> control(uint32_t lsn) const;
    std::map<uint32_t, Control> controls() const;

    void setLoadFault(std::optional<LoadFault> fault);
    // Whether a request (or with `logoff`, the Logoff) of `connection` goes unanswered.
    bool loadFaultStalls(int connection, bool logoff) const;
    // The activity count that replaces the true one of a data message of `connection`.
    std::optional<uint64_t> loadFaultCount(int connection) const;

private:
    // Leases refer to the state weakly: a connection may outlive the registry's owner.
    struct State {
        std::mutex mu;
        uint32_t last = 0;
        std::map<uint32_t, Control> controls;
        std::optional<LoadFault> fault;
        int faulted = 0;  // the connection the fault took, once it took one
        int requests = 0;  // of that connection, while its stall waits to begin
    };
    // Whether `connection` is the session the fault names (under the lock).
    static bool targeted(const State& st, int connection);
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace vellamar::gateway
