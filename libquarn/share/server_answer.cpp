#include "libquarn/share/server_impl.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace quarn::engine {
namespace {

// Errors that mean the registered file is gone (or no longer ours to give),
// as opposed to a passing shortage such as descriptors.
bool fileIsGone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES ||
           error == EPERM;
}

} // namespace

void ShareServer::Impl::answer(PeerConnection& c, const http::Parsed& parsed) {
    UniqueFd file;
    route::Found found;
    if (route::looksUp(parsed)) {
        c.peerKey = sharePeerKey(c.addressKey, parsed.request.peerPort);
        found = lookUp(c, parsed.request, file);
    }
    startAnswer(c, route::plan(parsed, found), found, std::move(file));
}

route::Found ShareServer::Impl::lookUp(PeerConnection& c, const http::Request& request,
                                       UniqueFd& file) {
    route::Found found;
    found.target = http::splitTarget(request.target);
    if (found.target) found.entry = registry.find(found.target->site, found.target->hash);
    if (!found.entry || !route::reaches(*found.target, *found.entry)) return found;
    // Whoever asks for a file and serves it too may be asked back.
    if (request.peerPort != 0 && !c.host.empty())
        registry.noteVisitor(found.target->site, found.target->hash,
                             c.host + ":" + std::to_string(request.peerPort));
    if (!found.entry->growing()) found.disk = openRegistered(*found.target, *found.entry, file);
    return found;
}

// Opens the registered inode itself, reached without following a link as
// the last step: anything else put in its place since is not what was
// offered, and leaves the registry.
route::Disk ShareServer::Impl::openRegistered(const http::Target& target, const SharedFile& entry,
                                              UniqueFd& file) {
    file.reset(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file && !fileIsGone(errno)) return route::Disk::Busy;
    struct stat now {};
    if (!file || ::fstat(file.get(), &now) != 0 || !entry.matches(now)) {
        file.reset();
        registry.forget(target.site, target.hash, entry.generation);
        mappings.drop(target.site, target.hash, entry.generation);
        return route::Disk::Gone;
    }
    return route::Disk::Same;
}

void ShareServer::Impl::startAnswer(PeerConnection& c, route::Answer answer,
                                    const route::Found& found, UniqueFd file) {
    if (answer.sendsFile() && !takeSlot(c, *found.target)) answer = route::slotsTaken(answer);
    c.closeAfter = answer.connection == route::Connection::Close;
    c.out.start(route::render(answer, date()));
    if (!answer.sendsFile()) return;
    const http::Target& target = *found.target;
    if (answer.body == route::Answer::Body::Part) {
        c.out.attach(FileBody{UniqueFd(), *found.entry, target.site, target.hash, answer.first,
                              answer.last + 1, nullptr, &registry});
        return;
    }
    // The descriptor goes to the mapping when there is one: a peer that
    // never reads holds its connection's descriptor and no other.
    std::shared_ptr<const FileMapping> map =
        mappings.of(target.site, target.hash, *found.entry, file, ShareClock::now());
    nextSweep = std::min(nextSweep, ShareMappings::keptUntil(ShareClock::now()));
    c.out.attach(FileBody{std::move(file), *found.entry, target.site, target.hash, answer.first,
                          answer.last + 1, std::move(map), nullptr});
}

bool ShareServer::Impl::takeSlot(PeerConnection& c, const http::Target& target) {
    std::string key = target.site + '/' + target.hash;
    if (!slots.admit(key)) return false;
    c.slot = std::move(key);
    return true;
}

void ShareServer::Impl::releaseSlot(PeerConnection& c) {
    if (!c.slot) return;
    slots.release(*c.slot);
    c.slot.reset();
}

const std::string& ShareServer::Impl::date() {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond) {
        dateSecond = now;
        dateText = http::httpDate(now);
    }
    return dateText;
}

} // namespace quarn::engine
