// The request as the value binding sees it.
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// Adapter through which the value binding reads the request's settings. It keeps only a reference
// to the request, so each method below builds one on the stack for a single call, and it must not
// outlive the request.
class RowsBindRequest final : public BindRequest {
public:
    explicit RowsBindRequest(VellamarRows& rows) : m_rows(rows) {}
    const ErrorOrigin* errorOrigin() const override { return &m_rows.con(); }
    bool hasTrace() const override { return m_rows.hasTrace(); }
    bool hasDebug() const override { return m_rows.hasDebug(); }
    std::string debugText() const override { return m_rows.String(); }
    bool sendSIP() const override { return m_rows.m_bSendSIP; }
    const ForcedParameterTypes& forcedTypes() const override { return m_rows.m_mapParameterDataTypes; }
    // Hands the bytes to the connection's registry and notes the token on the request, which is
    // how releaseDeferredLobs later finds it. A failed registration adds nothing to the list, and
    // its error goes back to the binding.
    Result<int32_t> registerDeferredLob(SharedBytes bytes) override {
        auto token = m_rows.con().registerDeferredLob(std::move(bytes));
        if (token) m_rows.m_deferredLobTokens.push_back(*token);
        return token;
    }

private:
    VellamarRows& m_rows;
};

}  // namespace

Result<BoundRow> VellamarRows::validateBindValues(std::span<const sqlaccess::Value> bindValues) {
    RowsBindRequest request(*this);
    // The qualification is needed: an unqualified name would find this member, which hides the
    // free function of the same name. The four methods below qualify their calls for the same
    // reason.
    return driver::validateBindValues(request, bindValues);
}

Result<BoundBatch> VellamarRows::validateBatchValues(const sqlaccess::Batch& batch) {
    RowsBindRequest request(*this);
    return driver::validateBatchValues(request, batch);
}

bool VellamarRows::typesInPartsLikeFirstRow(const std::vector<bindMetadata>& metadata) {
    RowsBindRequest request(*this);
    return driver::typesInPartsLikeFirstRow(request, metadata);
}

bool VellamarRows::typeLikeFirstRow(const std::vector<bindMetadata>& metadata, PackedStore& rows, size_t from,
                                    std::vector<uint64_t>& byteCounts) {
    RowsBindRequest request(*this);
    return driver::typeLikeFirstRow(request, metadata, rows, from, byteCounts);
}

Result<std::vector<bindMetadata>> VellamarRows::validateImportedFileValues(BoundRows& segment) {
    RowsBindRequest request(*this);
    return driver::validateImportedFileValues(request, segment);
}

void VellamarRows::releaseDeferredLobs() {
    // Tokens the database already fetched are gone from the registry; taking them again is a no-op.
    for (int32_t token : m_deferredLobTokens) con().unRegisterDeferredLob(token);
    // Emptying the list makes a repeated release do nothing until new tokens are registered.
    m_deferredLobTokens.clear();
}

}  // namespace vellamar::driver
