// The readers of a RushOutput job's export sessions: a thread per session that reads the answer to
// its block request (and, for a CSV file, renders the block's rows as records), and the writing of
// the rendered blocks to the export files in block order.
#include "driver/bulk/rushoutput_job.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/kept_room.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushoutput_internal.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/data_files.hpp"
#include "driver/requests/result_export.hpp"
#include "driver/requests/rows.hpp"

namespace vellamar::driver {

namespace {

constexpr std::string_view kBlockReceiveOnly = "{fn vellamar_provide(request_scope_receive_only)}{fn vellamar_rpo(E)}";

// Renders the block's rows into `renderer`; the failure that ended it early, if any.
std::optional<Error> renderBlock(VellamarRows& block, RecordRenderer& renderer, uint64_t& rendered) {
    // Rows are taken some hundreds at a time, which settles how they are read once per step; a
    // value that fails the rendering ends it within the step.
    constexpr uint64_t kRowsPerStep = 256;
    const size_t columns = block.m_metadata.m_aColumnMetadata.size();
    renderer.startRows(columns);
    for (;;) {
        uint64_t taken = 0;
        auto ended = block.readRowsInto(renderer, columns, kRowsPerStep, taken);
        rendered += taken;
        if (renderer.failure()) return renderer.failure();
        if (!ended) {
            renderer.dropPartialRow();
            return ended.error();
        }
        if (*ended) return std::nullopt;
    }
}

// Rendered blocks' texts kept from one job to the next, each about a block's size: a job's readers
// render into room that is already there.
using RecordTexts = KeptRoom<std::string, size_t{16} << 10, size_t{16} << 20>;

RecordTexts& recordTexts() {
    // Never destroyed: a job may end while the process exits.
    static RecordTexts* const texts = new RecordTexts;
    return *texts;
}

// A new renderer, rendering into a kept text where there is one.
std::unique_ptr<RecordRenderer> keptRoomRenderer(const fileExporter& exporter) {
    std::unique_ptr<RecordRenderer> renderer = exporter.newRecordRenderer();
    std::string room = recordTexts().take();
    renderer->takeRendered(room);
    return renderer;
}

// The renderer's text goes back to be kept.
void keepRoom(RecordRenderer* renderer) {
    if (!renderer) return;
    std::string room;
    renderer->takeRendered(room);
    recordTexts().give(std::move(room));
}

}  // namespace

// The reader of one export session's answers to its block requests: a thread that lives as long
// as the session and reads one answer each time it is asked to.
struct BlockReceipt {
    // Only the job's thread: a request was sent and its answer not yet taken.
    bool started = false;

    std::mutex mu;
    std::condition_variable cv;
    // Under `mu`: what the next read needs, whether one is asked for, and its answer once read.
    vellamarConnection* con = nullptr;
    std::shared_ptr<const std::vector<sqlaccess::Value>> bind;
    uint32_t seconds = 0;
    // Set when the answer's rows are to be rendered for the job's file as they arrive.
    bool render = false;
    std::unique_ptr<RecordRenderer> renderer;
    uint64_t rendererFile = 0;
    bool asked = false;
    bool answered = false;
    bool stop = false;
    NewRowsResult got;
    // What the reader rendered of the answer; `done` unset when it rendered nothing.
    RenderedBlock rendered;
    std::thread worker;

    void serve() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [this] { return stop || asked; });
            if (stop) return;
            asked = false;
            vellamarConnection* session = con;
            const std::shared_ptr<const std::vector<sqlaccess::Value>> values = std::move(bind);
            const uint32_t timeout = seconds;
            RecordRenderer* into = render ? renderer.get() : nullptr;
            lock.unlock();
            RenderedBlock block;
            NewRowsResult answer;
            {
                // The job's sessions carry no cancellation; the request time-out bounds the wait.
                std::function<void()> cancel;
                Context ctx = stepContext(timeout, cancel);
                CancelOnExit release{cancel};
                answer = runQuery(*session, ctx, std::string(kBlockReceiveOnly),
                                  values ? std::span<const sqlaccess::Value>(*values) : std::span<const sqlaccess::Value>());
                if (into && answer.rows && !answer.err) {
                    block.err = renderBlock(*answer.rows, *into, block.rows);
                    block.done = true;
                    into->takeRendered(block.records);
                }
            }
            lock.lock();
            got = std::move(answer);
            rendered = std::move(block);
            answered = true;
            cv.notify_all();
        }
    }
    // The answer; with `block` (one already written), what the reader rendered of it goes in the
    // block's place.
    NewRowsResult take(RenderedBlock* block) {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return answered; });
        answered = false;
        RenderedBlock spent = std::exchange(rendered, {});
        // A block the reader did not render keeps the text of the one written: the job renders
        // it there, into room that is already the size of a block.
        if (block && spent.done) {
            std::swap(*block, spent);
        } else if (block) {
            block->done = false;
            block->records.clear();
            block->err.reset();
            block->rows = 0;
        }
        // The reader renders its next block into the text of the one written, and forgets what
        // a failed read left in its renderer. The job's first blocks had none written before
        // them: a kept text serves.
        if (renderer) {
            if (spent.records.capacity() <= std::string().capacity()) spent.records = recordTexts().take();
            renderer->takeRendered(spent.records);
        }
        return std::exchange(got, {});
    }
    ~BlockReceipt() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
        keepRoom(renderer.get());
        recordTexts().give(std::move(rendered.records));
    }
};

// Here, where a reader is a whole type.
rushOutputManager::rushOutputManager() = default;

rushOutputManager::~rushOutputManager() {
    dropReceives();
    // Rows objects go before the sessions they were made on.
    m_controlRows.reset();
    m_rushoutputRows.clear();
    m_appRows.reset();
    m_otherAppRows.clear();
}

void rushOutputManager::startReceive(size_t i) {
    if (m_receipts.size() < m_rushoutputCon.size()) m_receipts.resize(m_rushoutputCon.size());
    if (!m_receipts[i]) m_receipts[i] = std::make_unique<BlockReceipt>();
    BlockReceipt& r = *m_receipts[i];
    r.started = true;
    if (!r.worker.joinable()) {
        try {
            r.worker = std::thread([&r] { r.serve(); });
        } catch (const std::system_error&) {
            // Without a thread the answer is read when it is needed.
            return;
        }
    }
    // With per-row log lines the rows are read on the request's thread, so that the lines keep their order.
    const bool render = m_fileExporter && !m_appCon->hasTraceLog() && !m_appCon->hasDebugLog() &&
                        !m_rushoutputCon[i]->hasTraceLog() && !m_rushoutputCon[i]->hasDebugLog();
    {
        std::lock_guard lock(r.mu);
        r.con = m_rushoutputCon[i].get();
        r.bind = m_aBindMetadata;
        r.render = render;
        if (render && (!r.renderer || r.rendererFile != m_filesMade)) {
            keepRoom(r.renderer.get());
            r.renderer = keptRoomRenderer(*m_fileExporter);
            r.rendererFile = m_filesMade;
        }
        r.seconds = m_controlRows ? m_controlRows->m_uRequestTimeout : m_appCon->m_params.M_uRequestTimeout;
        r.asked = true;
        r.answered = false;
    }
    r.cv.notify_all();
}

NewRowsResult rushOutputManager::awaitReceive(size_t i, const Context& ctx, RenderedBlock* block) {
    BlockReceipt* r = i < m_receipts.size() ? m_receipts[i].get() : nullptr;
    if (!r || !r->started || !r->worker.joinable()) {
        if (r) r->started = false;
        return runQuery(*m_rushoutputCon[i], ctx, std::string(kBlockReceiveOnly),
                        m_aBindMetadata ? std::span<const sqlaccess::Value>(*m_aBindMetadata) : std::span<const sqlaccess::Value>());
    }
    r->started = false;
    return r->take(block);
}

void rushOutputManager::dropReceives() {
    for (auto& r : m_receipts) {
        if (!r || !r->started || !r->worker.joinable()) continue;
        r->started = false;
        NewRowsResult got = r->take(nullptr);
        if (got.rows) {
            got.rows->AvoidFreeingSpool();
            (void)got.rows->close();
        }
    }
    // The readers end with their sessions.
    m_receipts.clear();
    for (RenderedBlock& block : m_renderedBlocks) recordTexts().give(std::exchange(block.records, {}));
    keepRoom(m_renderer.get());
}

Status rushOutputManager::writeBlockRows(size_t slot) {
    if (!m_fileExporter || slot >= m_renderedBlocks.size() || !m_rushoutputRows[slot]) return {};
    RenderedBlock& block = m_renderedBlocks[slot];
    if (!block.done) {
        if (!m_renderer) m_renderer = keptRoomRenderer(*m_fileExporter);
        m_renderer->reset();
        block.rows = 0;
        block.err = renderBlock(*m_rushoutputRows[slot], *m_renderer, block.rows);
        m_renderer->takeRendered(block.records);
    }
    if (Status written = m_fileExporter->writeRendered(block.records); !written) return written;
    if (block.err) return fail(*block.err);
    return checkBlockCount(*m_rushoutputRows[slot], block.rows);
}

Status rushOutputManager::writeReceivedBlocks(bool write) {
    Status st;
    // A session's block is followed by the next session's: the round's blocks in block order.
    for (size_t i = 0; i < m_rushoutputRows.size(); ++i) {
        auto& rows = m_rushoutputRows[i];
        if (!rows) continue;
        if (write && st) st = writeBlockRows(i);
        // The one place a block is emptied: every block comes to a receive written, or new.
        if (i < m_renderedBlocks.size()) {
            RenderedBlock& block = m_renderedBlocks[i];
            block.done = false;
            block.records.clear();
            block.err.reset();
            block.rows = 0;
        }
        rows->AvoidFreeingSpool();
        (void)rows->close();
        rows.reset();
    }
    return st;
}

Status rushOutputManager::openExportFile(const std::string& path, const std::vector<std::string>& names, const Context& ctx) {
    CreatedExporter made =
        createFileExporter(m_appCon, path, names, m_appRows->m_sFieldSeparator, m_appRows->m_sFieldQuote);
    if (made.err) {
        if (made.exporter) (void)made.exporter->close();
        return statusOf(concatErrors(made.err, "Followed by ", closeRushOutput(ctx)));
    }
    m_fileExporter = made.exporter;
    return {};
}

Status rushOutputManager::writeFakeResultSet(const std::string& path, const Context& ctx) {
    // Its nine columns and its one row, in a file of its own, as an ordinary export writes them.
    const std::vector<std::string> names = m_controlRows->columns();
    if (auto st = openExportFile(path, names, ctx); !st) return st;
    std::vector<sqlaccess::Value> row(names.size());
    Status st = fakeRow(row);
    if (st) st = m_fileExporter->exportRecord(row, 1, false);
    std::optional<Error> err = concatErrors(st, "Followed by ", m_fileExporter->close());
    m_fileExporter.reset();
    // The statement's own result set is current next.
    m_controlRows->leaveFakeResultSet();
    if (err) return fail(*err);
    return {};
}

Status rushOutputManager::writeExportedData(const Context& ctx) {
    // The number of the next file: every result set the host would see has one, a statement's
    // fake result set too, so the files are those of the same request exported without RushOutput.
    int64_t file = 0;
    for (;;) {
        initStatementBlock();
        initBindMetadata();
        if (m_nColumnMetadataIndex >= m_prepared.size())
            return fail(makeDriverError(m_appCon, std::nullopt,
                                        formatText("RushOutput received more result sets than the %v statements prepared", m_prepared.size())));
        if (m_controlRows->fakeRowPending())
            if (auto st = writeFakeResultSet(getExportFilePathName(m_sExportPathName, file++), ctx); !st) return st;
        const std::string path = getExportFilePathName(m_sExportPathName, file++);
        if (auto st = openExportFile(path, m_prepared[m_nColumnMetadataIndex].m_asColumnNames, ctx); !st) return st;
        // Renderers write this file's path into their failures: those of earlier files go.
        ++m_filesMade;
        keepRoom(m_renderer.get());
        m_renderer.reset();
        // A round's blocks are written while the next round's are on their way.
        Status st = requestResults(ctx);
        while (st && m_uBlkNumberReceive <= m_uBlkCount &&
               std::any_of(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.begin() + static_cast<std::ptrdiff_t>(
                                                                                             std::min(inUse(), m_rushoutputRowsSkip.size())),
                           [](bool b) { return !b; })) {
            st = receiveResults(ctx);
            if (st) st = requestResults(ctx);
            if (st) st = writeReceivedBlocks(true);
        }
        // The blocks of a round that failed are dropped with it.
        (void)writeReceivedBlocks(false);
        // A failed close may be the only sign that the file is short.
        std::optional<Error> err = concatErrors(st, "Followed by ", m_fileExporter->close());
        m_fileExporter.reset();
        if (err) return fail(*err);
        // The control rows move to the next statement's result set, or its fake one first.
        ++m_nColumnMetadataIndex;
        if (auto st = m_controlRows->consumeCurrentResultSet(); !st) return fail(st.error());
        if (!m_controlRows->HasNextResultSet()) return {};
        auto next = m_controlRows->NextResultSet();
        if (isEndOfData(next)) return {};
        if (!next) return fail(next.error());
    }
}

}  // namespace vellamar::driver
