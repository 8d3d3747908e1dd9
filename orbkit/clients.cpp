// Messaging clients: a fixed table of named clients with one-byte identifiers. A client's wait
// call blocks for one tick and says "go on" until the host stops the client; the client then
// removes itself, and the host can wait for that removal.
#include "orbkit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Identifier 0 is never handed out, so a zeroed identifier names no client.
constexpr int kFirstId = 1; // 0 is never handed out, so a zeroed identifier names no client
// Identifiers are one byte, so only slots 1 to 255 can ever be handed out; slot 0 stays
// unregistered.
constexpr int kSlots = 256;
// Names are stored with their terminator, so at most 63 characters fit; Orb5MkClient refuses
// longer ones before taking the lock.
constexpr std::size_t kNameBytes = 64;

// A slot is free while registered is false; stopped is set by the host and makes every wait of
// that client return 0 until the slot is removed.
struct Client {
    bool registered = false;
    bool stopped = false;
    char name[kNameBytes] = {};
};

// All client state sits behind one mutex; the one condition variable wakes both blocked client
// waits and hosts waiting for a removal.
struct Registry {
    std::mutex lock;
    std::condition_variable changed; // a client stopped or was removed
    Client clients[kSlots];
};

// A function-local static, so the table is built once, on first use, before any caller on any
// thread reaches it.
Registry &Clients() {
    static Registry registry;
    return registry;
}

// Both settings are read without the lock at each call, so a change applies from the next wait or
// removal, not to one already under way.
std::atomic<unsigned> tickMilliseconds{5};
std::atomic<unsigned> removeDelayMilliseconds{0};

// Requires the registry lock.
Client *FindByName(Registry &registry, const char *name) {
    // Only registered slots are compared, so a removed client's old name never matches.
    for (int id = kFirstId; id < kSlots; ++id) {
        Client &client = registry.clients[id];
        if (client.registered && std::strcmp(client.name, name) == 0)
            return &client;
    }
    return nullptr;
}

} // namespace

extern "C" ORBKIT_API uint16_t ORBKIT_CALL Orb5MkClient(const char *name, int32_t, int32_t,
                                                       uint8_t *clientId) {
    if (name == nullptr || clientId == nullptr || std::strlen(name) >= kNameBytes)
        return 1;
    Registry &registry = Clients();
    std::lock_guard<std::mutex> hold(registry.lock);
    // Duplicates are refused before a slot is taken, so each name maps to at most one identifier.
    if (FindByName(registry, name) != nullptr)
        return 2;
    // The lowest free slot is taken, so an identifier freed by removal is handed out again first.
    for (int id = kFirstId; id < kSlots; ++id) {
        Client &client = registry.clients[id];
        if (client.registered)
            continue;
        client.registered = true;
        client.stopped = false;
        std::strcpy(client.name, name);
        *clientId = static_cast<uint8_t>(id);
        return 0;
    }
    // Every slot from 1 to 255 is in use.
    return 3;
}

extern "C" ORBKIT_API uint16_t ORBKIT_CALL Orb5WaitMsg(uint8_t clientId, void *message, int32_t) {
    // The buffer is zeroed before any check, so even an unknown or stopped client gets a cleared
    // message.
    if (message != nullptr)
        std::memset(message, 0, ORBKIT_MESSAGE_BYTES);
    Registry &registry = Clients();
    std::unique_lock<std::mutex> hold(registry.lock);
    // Identifier 0 still indexes a real slot, which is never registered, so mustEnd makes the call
    // return 0.
    Client &client = registry.clients[clientId];
    auto mustEnd = [&client] { return !client.registered || client.stopped; };
    if (clientId < kFirstId || mustEnd())
        return 0;
    // The tick is read once per call: with the default 5, the call blocks up to 5 ms and returns
    // 1, unless a stop or removal meanwhile makes the predicate true and the call return 0.
    const auto tick = std::chrono::milliseconds(tickMilliseconds.load());
    return registry.changed.wait_for(hold, tick, mustEnd) ? 0 : 1;
}

extern "C" ORBKIT_API uint16_t ORBKIT_CALL Orb5RmClient(uint8_t clientId) {
    // The delay comes before the lock, so calls for other clients are not held up while this
    // removal is on its way.
    if (const unsigned delay = removeDelayMilliseconds.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Registry &registry = Clients();
    std::lock_guard<std::mutex> hold(registry.lock);
    Client &client = registry.clients[clientId];
    if (clientId < kFirstId || !client.registered)
        return 1;
    // Resetting the whole slot frees its identifier and its name together and clears stopped for
    // the next owner.
    client = Client{};
    // Wakes OrbKitWaitRemoved callers and any wait still blocked on this identifier.
    registry.changed.notify_all();
    return 0;
}

extern "C" ORBKIT_API void ORBKIT_CALL OrbKitSetTick(unsigned milliseconds) {
    tickMilliseconds.store(milliseconds);
}

extern "C" ORBKIT_API void ORBKIT_CALL OrbKitSetRemoveDelay(unsigned milliseconds) {
    removeDelayMilliseconds.store(milliseconds);
}

extern "C" ORBKIT_API int ORBKIT_CALL OrbKitStopClient(const char *name) {
    if (name == nullptr)
        return 1;
    Registry &registry = Clients();
    std::lock_guard<std::mutex> hold(registry.lock);
    Client *client = FindByName(registry, name);
    if (client == nullptr)
        return 1;
    // The flag stays set until Orb5RmClient clears the slot.
    client->stopped = true;
    registry.changed.notify_all();
    return 0;
}

extern "C" ORBKIT_API int ORBKIT_CALL OrbKitWaitRemoved(const char *name, unsigned timeoutMilliseconds) {
    if (name == nullptr)
        return 1;
    Registry &registry = Clients();
    std::unique_lock<std::mutex> hold(registry.lock);
    // The predicate is checked before blocking, so a name that is not registered returns 0 at
    // once.
    const bool removed = registry.changed.wait_for(
        hold, std::chrono::milliseconds(timeoutMilliseconds),
        [&] { return FindByName(registry, name) == nullptr; });
    return removed ? 0 : 1;
}
