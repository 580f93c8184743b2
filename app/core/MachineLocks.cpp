/*
 * Keeps two process-wide registries, one of busy marks and one of file mutexes, each mapping a key
 * to a weak pointer so that the holders alone decide how long an entry counts. Acquisitions for
 * machines, templates and template names build their keys and meet in acquireKeys, which either
 * hands out a lease or words a refusal. A Scope lists the lease's marks for its thread, and
 * acquireKeys consults that list to let nested steps through. File mutexes come from lockFor under
 * a registry mutex of their own, independent of the marks.
 */
#include "core/MachineLocks.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

namespace brennix {

// One busy key. Leases own it through shared pointers and the registry sees it weakly; name equals
// the registry key, since the destructor finds its entry by it.
struct MachineLocks::Mark {
    std::string name;
    std::string operation;
    ~Mark();
};

namespace {

// Never destroyed, so the marks stay usable by threads that outlive static destruction.
// Recursive: a share dropped under it may be the last one, whose mark then clears its entry.
std::recursive_mutex& markMutex() {
    static std::recursive_mutex& mutex = *new std::recursive_mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<MachineLocks::Mark>, std::less<>>& markRegistry() {
    static auto& registry =
        *new std::map<std::string, std::weak_ptr<MachineLocks::Mark>, std::less<>>;
    return registry;
}

// The marks the calling thread works under, innermost last.
thread_local std::vector<const MachineLocks::Mark*> enteredMarks;

// The key of a template's mark: no machine's name holds a "/" (isValidPathComponent).
std::string templateKey(const common::UUID& id) { return "template/" + id.toString(); }
// A machine name holds no "/", so neither key is ever a machine's.
std::string templateNameKey(std::string_view name) { return "template-name/" + std::string(name); }

// Compares addresses, not names, so a thread without a Scope of its own is refused even when
// another thread of the same operation has entered the mark.
bool entered(const MachineLocks::Mark* mark) {
    return std::find(enteredMarks.begin(), enteredMarks.end(), mark) != enteredMarks.end();
}

}  // namespace

MachineLocks::Mark::~Mark() {
    const std::lock_guard lock(markMutex());
    auto& registry = markRegistry();
    // A mark made after this one expired holds the entry now.
    if (const auto found = registry.find(name);
        found != registry.end() && found->second.expired()) {
        registry.erase(found);
    }
}

std::string MachineLocks::busyMessage(std::string_view name, std::string_view operation) {
    return "VM '" + std::string(name) + "' is busy: " + std::string(operation);
}

MachineLease MachineLocks::acquire(std::string_view name, std::string_view operation) {
    return acquire({name}, operation);
}

MachineLease MachineLocks::acquire(std::initializer_list<std::string_view> names,
                                   std::string_view operation) {
    return acquireViews(names.begin(), names.size(), operation);
}

MachineLease MachineLocks::acquireAll(const std::vector<std::string>& names,
                                      std::string_view operation) {
    // The views point into the caller's strings, which outlive the call. An empty list yields a
    // lease that is not held and has an empty refusal.
    const std::vector<std::string_view> views(names.begin(), names.end());
    return acquireViews(views.data(), views.size(), operation);
}

MachineLease MachineLocks::acquireViews(const std::string_view* names, std::size_t count,
                                        std::string_view operation) {
    return acquireKeys(names, count, operation,
                       [names](std::size_t index, std::string_view holder) {
                           // The index leads back to the name as the caller gave it, so the
                           // refusal names the machine that was busy.
                           return busyMessage(names[index], holder);
                       });
}

std::string MachineLocks::templateBusyMessage(std::string_view name, std::string_view operation) {
    return "Template '" + std::string(name) + "' is busy: " + std::string(operation);
}

MachineLease MachineLocks::acquireTemplate(const common::UUID& id, std::string_view name,
                                           std::string_view operation) {
    const std::string key = templateKey(id);
    const std::string_view keys[] = {key};
    // The refusal shows the caller's name for the template, because the key holds just the
    // identifier.
    return acquireKeys(keys, 1, operation, [name](std::size_t, std::string_view holder) {
        return templateBusyMessage(name, holder);
    });
}

MachineLease MachineLocks::acquireTemplateName(std::string_view name, std::string_view operation) {
    const std::string key = templateNameKey(name);
    const std::string_view keys[] = {key};
    return acquireKeys(keys, 1, operation, [name](std::size_t, std::string_view holder) {
        return templateNameBusyMessage(name, holder);
    });
}

std::string MachineLocks::templateNameBusyMessage(std::string_view name,
                                                  std::string_view operation) {
    return "Template name '" + std::string(name) + "' is busy: " + std::string(operation);
}

std::optional<std::string> MachineLocks::templateBusyOperation(const common::UUID& id) {
    return busyOperation(templateKey(id));
}

// Works in two passes under one lock: the first sorts the keys and may refuse, the second
// registers the new marks. With "b" held for "cloning" by another thread, acquiring "a" and "b"
// puts "a" in fresh, then refuses at "b"; "a" was never registered, so nothing has to be undone.
MachineLease MachineLocks::acquireKeys(
    const std::string_view* keys, std::size_t count, std::string_view operation,
    const std::function<std::string(std::size_t, std::string_view)>& refusal) {
    MachineLease lease;
    const std::lock_guard lock(markMutex());
    auto& registry = markRegistry();
    std::vector<std::string_view> fresh;
    for (std::size_t index = 0; index < count; ++index) {
        const std::string_view name = keys[index];
        // A new name given twice gets one mark; a second would replace the first one's entry in
        // the registry.
        if (std::find(fresh.begin(), fresh.end(), name) != fresh.end()) continue;
        const auto found = registry.find(name);
        // Null both for an unknown key and for one whose last lease has just gone but whose mark
        // has not yet cleared its entry; either way the key is free.
        auto current = found == registry.end() ? nullptr : found->second.lock();
        if (!current) {
            fresh.push_back(name);
        } else if (entered(current.get())) {
            // Sharing the existing mark keeps the machine busy until the nested lease goes too,
            // under the outer operation's name.
            lease.marks_.push_back(std::move(current));
        } else {
            // A separate lease is returned, so shares already collected in the first one are not
            // handed out with the refusal.
            MachineLease refused;
            refused.refusal_ = refusal(index, current->operation);
            return refused;
        }
    }
    for (const std::string_view name : fresh) {
        auto mark = std::make_shared<Mark>();
        mark->name = std::string(name);
        mark->operation = std::string(operation);
        // Assigns over an expired entry that may still be there; a plain insert would leave the
        // dead pointer in place and the machine would look free.
        registry.insert_or_assign(std::string(name), std::weak_ptr<Mark>(mark));
        lease.marks_.push_back(std::move(mark));
    }
    return lease;
}

std::optional<std::string> MachineLocks::busyOperation(std::string_view name) {
    // Declared before the lock so that it is destroyed after it: if this turns out to be the last
    // share, the mark is cleared once the lock is released.
    std::shared_ptr<Mark> current;
    const std::lock_guard lock(markMutex());
    const auto found = markRegistry().find(name);
    if (found != markRegistry().end()) current = found->second.lock();
    if (!current) return std::nullopt;
    return current->operation;
}

// Stores raw pointers, so some copy of the lease must outlive the scope.
MachineLocks::Scope::Scope(const MachineLease& lease) : count_(lease.marks_.size()) {
    for (const auto& mark : lease.marks_) enteredMarks.push_back(mark.get());
}

// Removes as many marks from the end as were added, which is right only when the scopes of a
// thread end in reverse order of their making.
MachineLocks::Scope::~Scope() { enteredMarks.resize(enteredMarks.size() - count_); }

MachineOperation::MachineOperation(std::string_view name, std::string_view operation)
    : MachineOperation({name}, operation) {}

MachineOperation::MachineOperation(std::initializer_list<std::string_view> names,
                                   std::string_view operation)
    : MachineOperation(MachineLocks::acquire(names, operation)) {}

MachineOperation::MachineOperation(MachineLease lease) : lease_(std::move(lease)) {
    // A refused lease enters nothing. scope_ is declared after lease_, so it is destroyed first,
    // while the marks it entered still exist.
    if (lease_) scope_.emplace(lease_);
}

namespace {

std::mutex& fileLockRegistryMutex() {
    // Never destroyed, so a lock stays usable by threads that outlive static destruction.
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<std::recursive_mutex>, std::less<>>& fileLockRegistry() {
    static auto& registry =
        *new std::map<std::string, std::weak_ptr<std::recursive_mutex>, std::less<>>;
    return registry;
}

}  // namespace

// Finds or makes the mutex but does not lock it; the caller locks the result and keeps the pointer
// for as long as it holds the lock.
std::shared_ptr<std::recursive_mutex> MachineLocks::lockFor(std::string_view machineName) {
    const std::lock_guard lock(fileLockRegistryMutex());
    auto& registry = fileLockRegistry();
    auto found = registry.find(machineName);
    if (found != registry.end()) {
        // Expired only between its last holder's going and its deleter taking the entry out.
        if (auto held = found->second.lock()) return held;
    } else {
        found =
            registry.emplace(std::string(machineName), std::weak_ptr<std::recursive_mutex>()).first;
    }
    // The last holder takes the name's entry out, unless a newer mutex holds it by then.
    std::shared_ptr<std::recursive_mutex> made(
        new std::recursive_mutex, [name = found->first](std::recursive_mutex* mutex) {
            {
                const std::lock_guard lock(fileLockRegistryMutex());
                auto& entries = fileLockRegistry();
                if (const auto entry = entries.find(name);
                    entry != entries.end() && entry->second.expired()) {
                    entries.erase(entry);
                }
            }
            // Deleted after the registry lock is released; the entry no longer leads to this
            // mutex.
            delete mutex;
        });
    found->second = made;
    return made;
}

std::size_t MachineLocks::fileLockCount() {
    // Can briefly include a name whose mutex has expired but whose deleter has not yet run.
    const std::lock_guard lock(fileLockRegistryMutex());
    return fileLockRegistry().size();
}

MachineLocks::PairGuard::PairGuard(std::string_view first, std::string_view second)
    : firstMutex_(lockFor(first)), secondMutex_(lockFor(second)) {
    // firstMutex_ is already held when the second name is looked up, so equal names give the same
    // pointer. second_ then stays empty and unlocks nothing.
    if (firstMutex_ == secondMutex_) {
        first_ = std::unique_lock(*firstMutex_);
        return;
    }
    first_ = std::unique_lock(*firstMutex_, std::defer_lock);
    second_ = std::unique_lock(*secondMutex_, std::defer_lock);
    // std::lock backs off and retries instead of waiting with one mutex held, so guards on (a, b)
    // and (b, a) cannot block each other for good.
    std::lock(first_, second_);
}

}  // namespace brennix
