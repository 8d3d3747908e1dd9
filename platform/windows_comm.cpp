// The comm service on the Windows communications API. Every call holds its device in the
// device table for as long as it runs, so a close on another thread never pulls the system
// handle from under it; transfers are synchronous and bounded by the device's own timeouts.
#include <windows.h>

#include "platform/comm.h"
#include "platform/windows_device_path.h"
#include "platform/windows_device_table.h"

namespace kelnf::platform {
namespace {

// Turns a one-bit DCB bitfield into 0 or 1.
uint8_t Bit(DWORD field) { return static_cast<uint8_t>(field != 0); }

// Copies each DCB field the state record has into it; dtrControl and rtsControl are two bits wide,
// so they keep their value (0 to 3) instead of going through Bit. length carries the DCBlength the
// system left in the DCB.
CommState CommStateOf(const DCB &dcb) {
    CommState state{};
    state.length = dcb.DCBlength;
    state.baudRate = dcb.BaudRate;
    state.binary = Bit(dcb.fBinary);
    state.parityCheck = Bit(dcb.fParity);
    state.outxCtsFlow = Bit(dcb.fOutxCtsFlow);
    state.outxDsrFlow = Bit(dcb.fOutxDsrFlow);
    state.dtrControl = static_cast<uint8_t>(dcb.fDtrControl);
    state.dsrSensitivity = Bit(dcb.fDsrSensitivity);
    state.txContinueOnXoff = Bit(dcb.fTXContinueOnXoff);
    state.outX = Bit(dcb.fOutX);
    state.inX = Bit(dcb.fInX);
    state.errorCharEnabled = Bit(dcb.fErrorChar);
    state.discardNull = Bit(dcb.fNull);
    state.rtsControl = static_cast<uint8_t>(dcb.fRtsControl);
    state.abortOnError = Bit(dcb.fAbortOnError);
    state.xonLimit = dcb.XonLim;
    state.xoffLimit = dcb.XoffLim;
    state.byteSize = dcb.ByteSize;
    state.parity = dcb.Parity;
    state.stopBits = dcb.StopBits;
    state.xonChar = dcb.XonChar;
    state.xoffChar = dcb.XoffChar;
    state.errorChar = dcb.ErrorChar;
    state.eofChar = dcb.EofChar;
    state.evtChar = dcb.EvtChar;
    return state;
}

// Writes every field the state record carries over `dcb`; the reserved fields keep what the
// system reported.
void ApplyToDcb(const CommState &state, DCB *dcb) {
    // The masks cut each value to the width of its bitfield, so a stray high bit is dropped: a
    // binary of 2 in the record becomes 0, and a dtrControl of 5 becomes 1. DCBlength comes from
    // the record, replacing the sizeof that WindowsSetState put in.
    dcb->DCBlength = state.length;
    dcb->BaudRate = state.baudRate;
    dcb->fBinary = state.binary & 1u;
    dcb->fParity = state.parityCheck & 1u;
    dcb->fOutxCtsFlow = state.outxCtsFlow & 1u;
    dcb->fOutxDsrFlow = state.outxDsrFlow & 1u;
    dcb->fDtrControl = state.dtrControl & 3u;
    dcb->fDsrSensitivity = state.dsrSensitivity & 1u;
    dcb->fTXContinueOnXoff = state.txContinueOnXoff & 1u;
    dcb->fOutX = state.outX & 1u;
    dcb->fInX = state.inX & 1u;
    dcb->fErrorChar = state.errorCharEnabled & 1u;
    dcb->fNull = state.discardNull & 1u;
    dcb->fRtsControl = state.rtsControl & 3u;
    dcb->fAbortOnError = state.abortOnError & 1u;
    dcb->XonLim = state.xonLimit;
    dcb->XoffLim = state.xoffLimit;
    dcb->ByteSize = state.byteSize;
    dcb->Parity = state.parity;
    dcb->StopBits = state.stopBits;
    dcb->XonChar = state.xonChar;
    dcb->XoffChar = state.xoffChar;
    dcb->ErrorChar = state.errorChar;
    dcb->EofChar = state.eofChar;
    dcb->EvtChar = state.evtChar;
}

// Exclusive, synchronous, and only a device that is there already.
CommHandle WindowsOpen(const char *name) {
    // A name whose path would not fit this buffer is refused by WindowsDevicePathOf, so nothing is
    // opened for it.
    char path[kWindowsDevicePathBytes];
    if (!WindowsDevicePathOf(name, path))
        return nullptr;
    // Share mode 0 opens the port exclusively, so a second open of it fails while this handle
    // lives. OPEN_EXISTING never creates a file for an unknown name, and without
    // FILE_FLAG_OVERLAPPED every transfer on the handle is synchronous.
    HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return nullptr;
    // If the table gives back no handle, nothing else refers to the system handle, so it is closed
    // here.
    CommHandle handle = WindowsDevices().Insert(WindowsDevice{device});
    if (handle == nullptr)
        CloseHandle(device);
    return handle;
}

bool WindowsClose(CommHandle handle) { return WindowsDevices().Close(handle); }

bool WindowsGetState(CommHandle handle, CommState *state) {
    // The hold lasts until the function returns, so a close on another thread cannot release the
    // HANDLE while GetCommState uses it.
    DeviceHold hold(WindowsDevices(), handle);
    DCB dcb{};
    // The caller's length is passed to the system as DCBlength; *state is written only when the
    // read succeeds.
    dcb.DCBlength = state->length;
    if (!hold.held() || !GetCommState(hold.device().handle, &dcb))
        return false;
    *state = CommStateOf(dcb);
    return true;
}

bool WindowsSetState(CommHandle handle, const CommState *state) {
    DeviceHold hold(WindowsDevices(), handle);
    DCB dcb{};
    // The current DCB is read first so that the fields the record does not carry keep the values
    // the system reported; ApplyToDcb then overwrites the rest.
    dcb.DCBlength = sizeof dcb;
    if (!hold.held() || !GetCommState(hold.device().handle, &dcb))
        return false;
    ApplyToDcb(*state, &dcb);
    return SetCommState(hold.device().handle, &dcb) != 0;
}

bool WindowsGetTimeouts(CommHandle handle, CommTimeouts *timeouts) {
    DeviceHold hold(WindowsDevices(), handle);
    COMMTIMEOUTS system{};
    if (!hold.held() || !GetCommTimeouts(hold.device().handle, &system))
        return false;
    *timeouts = CommTimeouts{system.ReadIntervalTimeout, system.ReadTotalTimeoutMultiplier,
                             system.ReadTotalTimeoutConstant, system.WriteTotalTimeoutMultiplier,
                             system.WriteTotalTimeoutConstant};
    return true;
}

bool WindowsSetTimeouts(CommHandle handle, const CommTimeouts *timeouts) {
    DeviceHold hold(WindowsDevices(), handle);
    // The braces fill COMMTIMEOUTS in its declared order: read interval, read multiplier, read
    // constant, write multiplier, write constant.
    COMMTIMEOUTS system{timeouts->readInterval, timeouts->readTotalMultiplier, timeouts->readTotalConstant,
                        timeouts->writeTotalMultiplier, timeouts->writeTotalConstant};
    return hold.held() && SetCommTimeouts(hold.device().handle, &system) != 0;
}

bool WindowsSetQueueSizes(CommHandle handle, uint32_t inputBytes, uint32_t outputBytes) {
    DeviceHold hold(WindowsDevices(), handle);
    // PortOpen ignores this answer, so a refusal here leaves the port usable.
    return hold.held() && SetupComm(hold.device().handle, inputBytes, outputBytes) != 0;
}

// The system's CE_ error bits are the CommError bits.
bool WindowsClearError(CommHandle handle, CommStatus *status) {
    DeviceHold hold(WindowsDevices(), handle);
    DWORD errors = 0;
    COMSTAT queues{};
    // Besides reporting them, ClearCommError clears the device's error flags, which lets transfers
    // go on after a line error.
    if (!hold.held() || !ClearCommError(hold.device().handle, &errors, &queues))
        return false;
    status->errors = errors;
    // cbInQue counts bytes received but not yet read; BytesWaiting returns it.
    status->bytesWaiting = queues.cbInQue;
    return true;
}

// Bytes already received stay delivered when the handle closes mid-read; a read that brought
// nothing before its handle closed fails, as later calls on the handle do.
bool WindowsRead(CommHandle handle, void *buffer, uint32_t count, uint32_t *moved) {
    *moved = 0;
    DeviceHold hold(WindowsDevices(), handle);
    DWORD got = 0;
    // With no OVERLAPPED this waits until count bytes arrive or the device's read timeouts expire;
    // a timeout still succeeds, with got below count.
    if (!hold.held() || !ReadFile(hold.device().handle, buffer, count, &got, nullptr))
        return false;
    *moved = got;
    // A read that brought nothing counts as done only while the handle is not closing. Count 10,
    // got 0, not closing: true, and PortRead turns that empty read into kPortIoFailed. Got 0 while
    // closing: false. Got 3 while closing: true, with the 3 bytes delivered.
    return got > 0 || count == 0 || !WindowsDevices().Closing(handle);
}

bool WindowsWrite(CommHandle handle, const void *buffer, uint32_t count, uint32_t *moved) {
    *moved = 0;
    DeviceHold hold(WindowsDevices(), handle);
    DWORD put = 0;
    // A write that times out still succeeds with put below count; PortWrite reports that as
    // kPortShortWrite.
    if (!hold.held() || !WriteFile(hold.device().handle, buffer, count, &put, nullptr))
        return false;
    *moved = put;
    return true;
}

// PortDiscardInput calls WindowsUnlock only when this returned true.
bool WindowsLock(CommHandle handle) { return WindowsDevices().Lock(handle); }

void WindowsUnlock(CommHandle handle) { WindowsDevices().Unlock(handle); }

constexpr CommBackend kWindowsBackend = {
    .open = WindowsOpen,
    .close = WindowsClose,
    .getState = WindowsGetState,
    .setState = WindowsSetState,
    .getTimeouts = WindowsGetTimeouts,
    .setTimeouts = WindowsSetTimeouts,
    .setQueueSizes = WindowsSetQueueSizes,
    .clearError = WindowsClearError,
    .read = WindowsRead,
    .write = WindowsWrite,
    .lock = WindowsLock,
    .unlock = WindowsUnlock,
};

} // namespace

// The backend is a constant table of function pointers, the same object on every call.
const CommBackend &SystemCommBackend() { return kWindowsBackend; }

} // namespace kelnf::platform
