// What the exchanges of the Nubix classes read of their objects, held in C++ by each object (`_tvState`).
// The members keep their names as data descriptors of the class; the hot paths read the held value and fall
// back to a read by name where nothing is held (a subclass that gives the name another way).
#pragma once

#include "common/family/state.hpp"

#include <cstddef>

namespace tv::nubix::held {

// NubixIpBaseDriver: its socket, options, locks and the per-master tables of its exchanges.
enum IpBase : std::size_t {
    kUdp,
    kUdpPort,
    kUdpTimeout,
    kThreadLock,
    kLastConnTime,
    kHasConnErr,
    kSendRetries,
    kRecvRetries,
    kDiscoverRetries,
    kPdIn,
    kStreamDiscard,
    kPdSampleTime,
    kOpeningMasters,
};

// NubixIpMasterDriver: its base driver and address, and the state of its connection refresh.
enum IpMaster : std::size_t {
    kIpBaseDrv,
    kIpAddress,
    kCommThreadLock,
    kRetries,
    kRefreshConnTimer,
    kSendConnectRot,
    kStreamReqCnt,
};

// NubixBleBaseDriver: the time-out of its exchanges.
enum BleBase : std::size_t {
    kBleTimeout,
};

// NubixBleMasterDriver: its client, the exchange's lock, event and reply queue, and the stream thinning.
enum BleMaster : std::size_t {
    kBleBaseDrv,
    kBleAddress,
    kClient,
    kExchangeLock,
    kWriteReceived,
    kRet,
    kReplies,
    kBleHasConnErr,
    kBleStreamDiscard,
    kBlePdSampleTime,
};

family::HeldState& ip_base();
family::HeldState& ip_master();
family::HeldState& ble_base();
family::HeldState& ble_master();

// Plain state of a Bluetooth LE master: whether the handler the client was given is the master's own
// `_rwHandler` (-1: not noted).
struct BleNotes {
    int own_rw_handler = -1;
};

// The notes of `obj`, made with its holder; null for an object of another class.
BleNotes* ble_notes(PyObject* obj);
BleNotes& ble_notes_made(py::handle obj);

}  // namespace tv::nubix::held
