// Texts that others rely on, word for word.
//
// Operators' scripts and log searches match these, and so do the tests. The
// Italian wordings and those worded like other tools' messages (Go's
// database, JSON, time and HTTP packages) are kept as they are on purpose:
// never reword, translate or "fix" one. A new message that others will
// match belongs here too.
#pragma once

#include <string_view>

namespace varnel::texts {

// Fatal lines at start.
inline constexpr std::string_view kFatal = "fatal: ";
inline constexpr std::string_view kOpenFailed = "Errore nell'apertura della connessione: ";
inline constexpr std::string_view kInvalidInterval = "invalid interval: ";
inline constexpr std::string_view kInvalidBypass = "invalid bypass: ";
inline constexpr std::string_view kInvalidTls = "invalid TLS settings: ";
inline constexpr std::string_view kInvalidMaintenanceHost = "invalid maintenance host: ";
inline constexpr std::string_view kErrorStartingServer = "Error starting server: ";
inline constexpr std::string_view kListening = "Server listening at ";
// The warning at start when the API has no key.
inline constexpr std::string_view kNoApiKey = "no API key is set (VARNEL_KEY or -key): every API request will be refused";
// At start: how many I/O threads, and why that many.
inline constexpr std::string_view kIoThreads = "threads: ";
// At start, once, when the per-site files' folder is left out: the folder
// and this text follow.
inline constexpr std::string_view kNoConfigFolder = "config: no folder ";
inline constexpr std::string_view kNoConfigFolderEnd = ": changes are not written to files";
// The warning at start for an interval under a second (a slip for "1m", say).
inline constexpr std::string_view kShortInterval = "VARNEL_INTERVAL is under a second: the database is read again as soon as each load ends";
// The warning at start for a connection string that asks for the server's
// certificate to be checked where the driver will not check it: the
// setting's name stands between the two.
inline constexpr std::string_view kUncheckedCertificate = "database: FreeTDS encrypts the connection of ";
inline constexpr std::string_view kUncheckedCertificateEnd =
    " but will not check the server's certificate: a host that answers in the server's place would get the "
    "password (see the README, Connection strings)";

// Load failures, in the fatal line, the log and the refresh answer.
inline constexpr std::string_view kQueryFailed = "errore nella query: ";
inline constexpr std::string_view kScanArguments = " destination arguments in Scan, not 2";

// Decoding a site's JSON, and a duration.
inline constexpr std::string_view kJsonCannotUnmarshal = "json: cannot unmarshal ";
inline constexpr std::string_view kInvalidDuration = "time: invalid duration ";

// The server's own notice about failed accepts.
inline constexpr std::string_view kAcceptError = "http: Accept error: ";
// The server's warning that it closed connections to keep within a bound:
// the count and which bound follow.
inline constexpr std::string_view kConnectionsClosed = "http: closed ";

// The server's own answers, worded as Go's HTTP server words them.
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kBodyTooLarge = "413 Request Entity Too Large";
inline constexpr std::string_view kHeadTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kInternalError = "500 Internal Server Error";
inline constexpr std::string_view kMovedPermanently = "Moved Permanently";

// The answer to a read without the read key (with a Bearer challenge).
inline constexpr std::string_view kUnauthorized = "unauthorized";

// The management API's answers and the outcomes in its log lines.
inline constexpr std::string_view kNoKey = "noa";
inline constexpr std::string_view kApiBadRequest = "bad request";
inline constexpr std::string_view kTooManyRefreshes = "too many refreshes are waiting for a load; try again later";
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeNotFound = "not found";
inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeNotASite = "refused: the body is not a site";
inline constexpr std::string_view kOutcomeTooManyRefreshes = "refused: too many refreshes waiting";
inline constexpr std::string_view kOutcomeFileNotWritten = "ok, but the file was not written: ";
inline constexpr std::string_view kOutcomeNotWritten = "not made: the database refused it: ";
inline constexpr std::string_view kOutcomeTooManyWrites = "not made: too many changes waiting for the database";
// A change's answers about its end, its message and its row.
inline constexpr std::string_view kBadUntil = "bad until: ";
inline constexpr std::string_view kMessageTooLong = "the message is longer than 1000 characters";
inline constexpr std::string_view kNameTooLongForTable = "the name is longer than 255 characters, which the changes table holds";
inline constexpr std::string_view kChangeNotWritten = "the change was not made: the database did not take it: ";
inline constexpr std::string_view kTooManyWrites = "too many changes are waiting for the database; try again later";
// Every outcome an API log line can end with; the README lists the same.
inline constexpr std::string_view kApiOutcomes[] = {kOutcomeOk,       kOutcomeFailed,           kOutcomeNotFound,
                                                    kOutcomeRefused,  kOutcomeNotASite,         kOutcomeTooManyRefreshes,
                                                    kOutcomeFileNotWritten, kOutcomeNotWritten,   kOutcomeTooManyWrites};

// The document's note on a site whose rule leaves out hosts, after its name.
inline constexpr std::string_view kHostsLeftOut = " has hosts the proxy cannot match; they are left out of its rule";

// A certificate and key that did not load again; the pair in use stays.
inline constexpr std::string_view kTlsReloadFailed = "tls: reload failed: ";
inline constexpr std::string_view kTlsReloaded = "tls: certificate and key reloaded";
inline constexpr std::string_view kCertificateExpires = "tls: the certificate in use expires at ";
inline constexpr std::string_view kCertificateExpired = "tls: the certificate in use expired at ";

// The maintenance page.
inline constexpr std::string_view kInvalidPageTemplate = "invalid page template: ";
inline constexpr std::string_view kPageListening = "Maintenance page listening at ";
inline constexpr std::string_view kPageTemplateReloadFailed = "page: template reload failed: ";
inline constexpr std::string_view kPageTemplateReloaded = "page: template reloaded";

// The changes table.
inline constexpr std::string_view kInvalidChangesTable = "invalid changes table: ";
inline constexpr std::string_view kInvalidReplica = "invalid replica: ";
inline constexpr std::string_view kChangesReadFailed = "changes table: ";
inline constexpr std::string_view kChangeEnded = "change: ";
inline constexpr std::string_view kChangeRowsSkipped = "changes table: rows skipped that do not decode: ";

// A reload asked for by a signal; who asked follows.
inline constexpr std::string_view kReloadAskedBy = "reload: asked by ";

// State changes of the reloads.
inline constexpr std::string_view kReloadFailed = "reload failed: ";
inline constexpr std::string_view kReloadOk = "reload ok: ";
inline constexpr std::string_view kReloadStillRunning = "reload still running after ";

}  // namespace varnel::texts
