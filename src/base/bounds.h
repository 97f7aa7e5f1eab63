// Every bound the service keeps, and the few sizes it is tuned by, in one
// place, each named for what it bounds and with the reason for its figure.
// The components take their defaults from here; tests pass smaller ones.
// The README gives many of these figures, and a test holds it to them.
#pragma once

#include <chrono>
#include <cstddef>

namespace varnel::bounds {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// --- What one connection may take ---

// A request, head and body, must have come whole within this time; a
// connection waiting for one (idle keep-alive included) is closed then.
// Proxies and scrapers send theirs at once; a minute forgives slow links.
inline constexpr std::chrono::seconds kRequestTime{60};
// How long a connection to the maintenance page's listener may wait for its
// next request. The proxy keeps an idle connection to a server for 90 s
// (Traefik's idleConnTimeout); closed here first, a request that the proxy
// sends on it as it closes is lost, and the proxy answers the visitor 502
// instead of the page (it sends again only what it may repeat, not a form
// posted). So the proxy must close its idle connections before this does.
inline constexpr std::chrono::seconds kProxyIdleTime{120};
// An answer that makes no progress for this long is given up: a client
// that stops reading must not hold its answer for ever.
inline constexpr std::chrono::seconds kWriteStallTime{60};
// Larger request heads get 431; chunk-size lines, chunk extensions and
// trailers are held to the same figure (400 past it). Browsers send a few
// KiB of cookies at most.
inline constexpr std::size_t kHeadBytes = 64 * kKiB;
// Larger request bodies get 413: a site's JSON is a few hundred bytes.
inline constexpr std::size_t kBodyBytes = 1 * kMiB;
// The longest message a change may carry, in characters as the changes
// table's d_message column (NVARCHAR(1000)) counts them: UTF-16 units.
inline constexpr std::size_t kChangeMessageCharacters = 1000;
// The longest name a replica may give itself in the changes it writes, as
// the changes table's d_changed_by column (NVARCHAR(255)) counts it.
inline constexpr std::size_t kReplicaNameCharacters = 255;
// The longest site name a change may give the changes table's d_name
// (NVARCHAR(255)), counted the same way. The database would refuse a
// longer one with an error that reads as if trying again could help.
inline constexpr std::size_t kChangedSiteNameCharacters = 255;
// With a changes table, how often each replica reads it between loads: a
// change made on one replica is served by the others within this time (a
// proxy polls every 5 s by default), at the cost of one small statement.
inline constexpr std::chrono::seconds kChangesReadEvery{2};
// After its answer, a connection that closes waits this long for its
// client to close too, so that the client reads the answer whole.
inline constexpr std::chrono::seconds kDrainTime{2};

// --- Memory that connections share ---

// Older versions of the document that slow readers keep alive; past it,
// connections of the client that pins the most are closed.
inline constexpr std::size_t kOldAnswerBudget = 64 * kMiB;
// Unfinished requests (request buffers past their first KiB, TLS
// handshakes, TLS records that have not all come); past it, connections of
// the client that holds the most are closed.
inline constexpr std::size_t kUnfinishedRequestBudget = 32 * kMiB;
// What a connection's request buffer may hold without counting against
// that budget: every usual request fits, and an idle connection keeps no
// more.
inline constexpr std::size_t kUncountedRequestBytes = 1 * kKiB;
// What OpenSSL holds for a handshake until it ends, as counted against the
// budget: a record buffer and the handshake's own. Measured: 42 KiB for a
// client that stops after its hello, 61 KiB for one that stops inside a
// record of 16 KiB.
inline constexpr std::size_t kHandshakeBytes = 48 * kKiB;

// --- Work that may wait ---

// Refreshes waiting for a load at once; past it, 503. A few callers at
// most ask at once; more is a loop gone wrong.
inline constexpr std::size_t kWaitingRefreshes = 64;
// Names whose file may be owed to the disk at once; past it, a change is
// made but its file is not written. A slow disk must not hold changes in
// memory without end.
inline constexpr std::size_t kOwedFiles = 1024;
// Changes waiting for the changes table at once; past it, 503.
inline constexpr std::size_t kWaitingWrites = 64;
// For the login and each statement of a change's write. A database that
// does not answer a statement's cancel either gets as long again, so a
// hung one is told apart within 10 s.
inline constexpr std::chrono::seconds kChangeWriteTime{5};
// The maintenance page's answers kept ready, by host and form; more hosts
// than this visited in one version are answered all the same, made afresh.
inline constexpr std::size_t kCachedPageAnswers = 4096;
// And the bytes they may hold in all: a template with its pictures inlined,
// kept ready for every site that visitors name, would hold gigabytes.
inline constexpr std::size_t kCachedPageAnswerBytes = 32 * kMiB;
// An operator's page template larger than this is not a maintenance page.
inline constexpr std::size_t kPageTemplateBytes = 1 * kMiB;

// --- Accepts and stops ---

// After a failed accept the listener waits, doubling from the first delay
// up to the last, so that an open-file limit is not met in a busy loop.
inline constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
inline constexpr std::chrono::milliseconds kLastAcceptRetry{1000};
// At the open-file limit, connections waiting to be accepted are closed
// (their clients know at once and try again), this many at most per go.
inline constexpr int kClosedPerAcceptFailure = 4096;
// A graceful stop lets requests in progress finish within this time.
inline constexpr std::chrono::seconds kStopGrace{10};
// A load that runs this long is told in the log while it still runs.
inline constexpr std::chrono::minutes kLoadStillRunningAfter{1};
// The database login's wait when the connection string sets none: what the
// common Go client waits by default.
inline constexpr unsigned kLoginTimeoutSeconds = 15;

// --- The log ---

// Lines that a flood could repeat (closed connections, failed accepts,
// skipped rows) come at most once in this time, with the count since the
// last one.
inline constexpr std::chrono::seconds kRepeatedLineEvery{10};
// Log lines waiting for standard error while it takes none (a console in
// which someone selects text, a stalled reader); past it, they are dropped
// and counted.
inline constexpr std::size_t kQueuedLogBytes = 1 * kMiB;
// How long a thread that logs waits for its line to be written; once the
// stream has been stuck this long, no thread waits for it at all.
inline constexpr std::chrono::milliseconds kLogWait{250};
// How long the last lines get to be written as the process ends.
inline constexpr std::chrono::seconds kLogFlushAtExit{2};

// --- Sizes the service is tuned by (not limits) ---

// The most one connection writes before the others on its I/O thread get
// a turn: small answers do not wait behind a large one whole.
inline constexpr std::size_t kWritePieceBytes = 64 * kKiB;
// The same for a body sent from its kernel copy: the kernel moves it
// without a copy through this thread, so a turn carries as much as the
// socket takes, up to nginx's sendfile_max_chunk. Pieces of 256 KiB cost a
// third of the throughput at 10,000 sites, measured with the server on
// cores of its own (bench/README.md).
inline constexpr std::size_t kKernelCopyPieceBytes = 2 * kMiB;
// Bodies smaller than this are sent from memory, with their head in one
// write. From this size up, copying through the socket costs more than
// the second copy's memory: each new page the kernel copies a body into is
// cleared first where it clears pages it hands out (Debian's kernels do),
// a quarter of the service's time on 54 KB answers.
inline constexpr std::size_t kKernelCopyFromBytes = 16 * kKiB;
// The most one read of a request asks for, as Beast's own reads.
inline constexpr std::size_t kReadBytes = 64 * kKiB;
// Documents smaller than this are compressed on the poll's own thread: it
// takes less time than handing the work over would.
inline constexpr std::size_t kGzipInPlaceBytes = 64 * kKiB;

}  // namespace varnel::bounds
