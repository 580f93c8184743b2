/*
 * Fetches URLs into memory or into an open file, on one worker thread around a curl multi handle.
 * Callers queue jobs and cancel requests under mutex_ and wake the worker, which takes both
 * queues, starts or ends transfers, lets curl move data and reports each finished transfer through
 * its completion handler. Handlers run on the worker without the mutex held, so they may call
 * start and cancel, but not shutdown, which joins that thread. Jobs still queued or running at
 * shutdown are dropped without a call to their completion handler.
 */
#include "catalog/CurlDownloadTransport.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "catalog/HashingFileWriter.h"

namespace brennix {

namespace {

// The receive buffer: the most one read from the connection takes.
constexpr long kReceiveBufferSize = 512 * 1024;

// curl's global setup has to come before its other calls and is done once per process, however
// many transports are created.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One transfer from start to its result. curl gets raw pointers to the job and its error buffer,
// so running_ must hold the job for as long as its easy handle is in the multi handle.
struct CurlDownloadTransport::Job {
    TransferID id = 0;
    Request request;
    ProgressHandler progress;
    CompletionHandler completion;
    CURL* easy = nullptr;
    // curl writes its message here while the transfer runs, so the buffer has to live as long as
    // the easy handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<HashingFileWriter> writer;  // for a body written to a file
    bool writeFailed = false;
    bool tooLarge = false;
    bool stoppedByHandler = false;
    // Starting at -1, which curl does not report, makes the first progress call count as a change
    // even when it says 0 of 0.
    curl_off_t lastReceived = -1;
    curl_off_t lastExpected = -1;
    std::string body;

    // Frees the handle of a job that did not pass through end, as when shutdown drops it; end
    // clears the pointer, so it is not freed twice.
    ~Job() {
        if (easy) curl_easy_cleanup(easy);
    }

    // Returning fewer bytes than were delivered makes curl stop with a write error; the flags set
    // here let run tell the real reason. A negative descriptor means the body is collected in
    // memory.
    static size_t onWrite(char* data, size_t size, size_t count, void* context) {
        auto* job = static_cast<Job*>(context);
        const size_t length = size * count;
        if (job->request.fileDescriptor < 0) {
            // Tested before appending, so the body never grows past the limit. With a limit of 100
            // and 90 bytes held, 10 more are taken and 20 more are refused whole.
            if (job->body.size() + length > job->request.maxMemoryBytes) {
                job->tooLarge = true;
                return 0;
            }
            job->body.append(data, length);
            return length;
        }
        if (!job->writer->append(data, length)) {
            job->writeFailed = true;
            return 0;
        }
        return length;
    }

    // A result other than 0 makes curl abort the transfer, which run then reports as cancelled
    // because of stoppedByHandler.
    static int onProgress(void* context, curl_off_t expected, curl_off_t received, curl_off_t,
                          curl_off_t) {
        auto* job = static_cast<Job*>(context);
        // curl calls this repeatedly even when nothing has arrived; the handler hears of changed
        // numbers only, and so can stop the transfer only when they change.
        if (received == job->lastReceived && expected == job->lastExpected) return 0;
        job->lastReceived = received;
        job->lastExpected = expected;
        if (job->progress && !job->progress(received, expected)) {
            job->stoppedByHandler = true;
            return 1;
        }
        return 0;
    }
};

CurlDownloadTransport::CurlDownloadTransport() : CurlDownloadTransport(Options{}) {}

CurlDownloadTransport::CurlDownloadTransport(Options options) : options_(std::move(options)) {
    initialiseCurl();
    multi_ = curl_multi_init();
}

CurlDownloadTransport::~CurlDownloadTransport() {
    shutdown();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Call with mutex_ held. The thread is created with the first transfer, and not again while it is
// joinable or once stopping has begun.
void CurlDownloadTransport::ensureWorker() {
    if (!worker_.joinable() && !stopping_) worker_ = std::thread([this] { run(); });
}

DownloadTransport::TransferID CurlDownloadTransport::start(Request request,
                                                           ProgressHandler progress,
                                                           CompletionHandler completion) {
    auto job = std::make_shared<Job>();
    job->id = nextId_++;
    job->request = std::move(request);
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    {
        const std::lock_guard guard(mutex_);
        // The caller still gets an id, but neither handler will be called for it.
        if (stopping_) return job->id;  // nothing runs any more
        pending_.push_back(job);
        ensureWorker();
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    return job->id;
}

// Only records the wish; the worker ends the transfer on its next round and reports it as
// cancelled. An id that has already finished is ignored there.
void CurlDownloadTransport::cancel(TransferID id) {
    {
        const std::lock_guard guard(mutex_);
        if (stopping_) return;
        cancels_.insert(id);
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlDownloadTransport::shutdown() {
    {
        const std::lock_guard guard(mutex_);
        // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
        if (stopped_) return;
        stopping_ = true;
        stopped_ = true;
    }
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    // From here on no other thread uses running_, which has no lock, so this thread may empty it.
    if (worker_.joinable()) worker_.join();
    auto* multi = static_cast<CURLM*>(multi_);
    // Handles must leave the multi handle before clearing the map destroys the jobs and with them
    // the easy handles.
    for (auto& [id, job] : running_) curl_multi_remove_handle(multi, job->easy);
    running_.clear();
    const std::lock_guard guard(mutex_);
    pending_.clear();
}

// Runs on the worker. A setup failure goes through end as well, so the completion handler hears of
// it.
void CurlDownloadTransport::begin(const std::shared_ptr<Job>& job) {
    CURL* easy = curl_easy_init();
    if (!easy) {
        end(job, Result{Result::Kind::failed, "the transfer could not be set up", 0, {}, {}});
        return;
    }
    job->easy = easy;
    if (job->request.fileDescriptor >= 0) {
        job->writer = std::make_unique<HashingFileWriter>(job->request.fileDescriptor);
    }
    curl_easy_setopt(easy, CURLOPT_URL, job->request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up after 60 seconds below 1 byte per second. A stalled transfer thus ends even without
    // a total timeout, while a large image may take as long as it keeps moving.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    if (job->request.totalTimeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                         static_cast<long>(job->request.totalTimeout.count()));
    }
    // Keeps curl from using signals for its timeouts, which does not go well with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Brennix");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Job::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Job::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, job.get());
    // Stores the id rather than a pointer, so run finds the job through running_ or not at all.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(job->id));
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        end(job, Result{Result::Kind::failed, "the transfer could not be started", 0, {}, {}});
        return;
    }
    running_[job->id] = job;
}

// Removes the handle from curl and the job from running_ before calling the handler, so the
// transfer is fully gone by then. The caller's own shared pointer keeps the job alive meanwhile.
void CurlDownloadTransport::end(const std::shared_ptr<Job>& job, Result result) {
    if (job->easy) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), job->easy);
        curl_easy_cleanup(job->easy);
        job->easy = nullptr;
    }
    running_.erase(job->id);
    if (job->completion) job->completion(std::move(result));
}

void CurlDownloadTransport::run() {
    auto* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        std::vector<std::shared_ptr<Job>> starting;
        std::set<TransferID> cancelling;
        {
            // Both queues are taken under one lock. Taken separately, a start and its cancel could
            // fall in between, and the cancel would be used up before its job was seen.
            const std::lock_guard guard(mutex_);
            if (stopping_) return;
            starting.swap(pending_);
            cancelling.swap(cancels_);
        }
        for (const auto& job : starting) {
            // Cancelled before it began: it is reported without touching the network, and its id
            // is struck out so the loop below does not look for it.
            if (cancelling.erase(job->id) != 0) {
                if (job->completion)
                    job->completion(Result{Result::Kind::cancelled, {}, 0, {}, {}});
                continue;
            }
            begin(job);
        }
        for (const TransferID id : cancelling) {
            const auto found = running_.find(id);
            if (found == running_.end()) continue;
            // A copy of the shared pointer, since end erases the map entry that found refers to.
            const auto job = found->second;
            end(job, Result{Result::Kind::cancelled, {}, 0, {}, {}});
        }

        int active = 0;
        curl_multi_perform(multi, &active);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* privateData = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
            const auto found = running_.find(reinterpret_cast<TransferID>(privateData));
            if (found == running_.end()) continue;
            const auto job = found->second;
            // Read now because curl's message is no longer valid once end removes the handle.
            const CURLcode code = message->data.result;
            Result result;
            // The rest of the body goes to the file before the transfer counts as complete.
            const int writeError =
                job->writer && !job->stoppedByHandler && (code == CURLE_OK || job->writeFailed)
                    ? job->writer->finish()
                    : 0;
            // The order matters: a stop by the handler, a failed file write and an oversized body
            // all reach curl as errors too, so they are tested before its own, vaguer code.
            if (job->stoppedByHandler) {
                result.kind = Result::Kind::cancelled;
            } else if (writeError != 0) {
                result.errorText = std::strerror(writeError);
            } else if (job->tooLarge) {
                result.errorText = "the answer is larger than " +
                                   std::to_string(job->request.maxMemoryBytes) + " bytes";
            } else if (code != CURLE_OK) {
                result.errorText =
                    job->errorBuffer[0] != '\0' ? job->errorBuffer : curl_easy_strerror(code);
            } else {
                // Any HTTP status counts as completed, a 404 included; the caller has to look at
                // httpStatus.
                result.kind = Result::Kind::completed;
                long status = 0;
                curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
                result.httpStatus = status;
                if (job->writer) result.sha256Hex = job->writer->sha256Hex();
                result.body = std::move(job->body);
            }
            end(job, std::move(result));
        }
        // Sleeps until there is network activity, a wakeup or a second has passed. A wakeup sent
        // before this call is not lost: it makes the call return at once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace brennix
