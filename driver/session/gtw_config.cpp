/*
 * Turns the gateway's configuration parcel into a gtwConfig and renders that struct as JSON or as
 * one line of debug text. The parser strips the parcel header, reads a leading number and then
 * walks a list of items, each with an id, a length and data. Every item goes to one switch that
 * sets the fields for its id; a field whose item does not come keeps its default. The first
 * malformed item fails the whole parse, so a caller never gets a partly filled struct.
 */
#include "driver/session/gtw_config.hpp"

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// `have` and `need` count data bytes, without the item's 4-byte header.
Error itemShort(uint16_t id, size_t have, size_t need) {
    return formatError(std::nullopt, "Gateway Configuration item %v holds %v data bytes where %v are required", id, have,
                       need);
}

// Reads a 2-byte count and then that many bytes, and leaves the reader behind them, so a second
// call takes the next text of the same item. The result is an own string and does not depend on
// the parcel's memory.
Result<std::string> readCountedText(ByteReader& r, uint16_t id) {
    auto n = r.u16();
    if (!n) return fail(itemShort(id, r.remaining(), 2));
    auto t = r.text(*n);
    if (!t) return fail(formatError(std::nullopt, "Gateway Configuration item %v text of %v bytes runs past the item: %v bytes remain",
                                    id, *n, r.remaining()));
    return std::string(*t);
}

// Ids repeated in a parcel are applied in order: a later value replaces the earlier one, while a
// flag once set stays set.
Status applyItem(gtwConfig& g, uint16_t id, std::span<const uint8_t> data) {
    ByteReader r(data);
    // A minimum, not an exact size: data beyond the bytes a case reads is ignored.
    auto need = [&](size_t n) -> Status {
        if (data.size() < n) return fail(itemShort(id, data.size(), n));
        return {};
    };
    switch (id) {
        case 1:
            if (auto s = need(1); !s) return s;
            g.M_uSSOSupport = data[0];
            break;
        case 2:
            if (auto s = need(4); !s) return s;
            std::copy_n(data.begin(), 4, g.m_abyVXGSSVersion.begin());
            g.M_sVXGSSVersion = formatText("%02d.%02d.%02d.%02d", data[0], data[1], data[2], data[3]);
            break;
        // For this id and for 5, 6 and 7 the presence of the item is the whole message; its data
        // is not looked at.
        case 3: g.M_bUTF16Credentials = true; break;
        case 4:
            if (auto s = need(2); !s) return s;
            g.M_uGatewayNodeId = *r.u16();
            break;
        case 5: g.M_bRecoverableProtocol = true; break;
        case 6: g.M_bControlData = true; break;
        case 7: g.M_bRedrive = true; break;
        case 10:
            if (auto s = need(1); !s) return s;
            g.M_uSecurityPolicy = data[0];
            break;
        case 12:
            if (auto s = need(1); !s) return s;
            g.M_uNegoMech = data[0];
            break;
        case 15: {
            // The order of the two reads is the order in the data, client id first. Both must
            // succeed before either field is set.
            auto clientId = readCountedText(r, id);
            if (!clientId) return fail(clientId.error());
            auto url = readCountedText(r, id);
            if (!url) return fail(url.error());
            g.M_sIdentityProviderClientID = std::move(*clientId);
            g.M_sIdentityProviderURL = std::move(*url);
            break;
        }
        case 16:
            if (auto s = need(2); !s) return s;
            // The item's presence alone means TLS support, and from then on
            // isLegacyPortAvailable() follows the first byte. Data 0, 1 means HTTPS port only;
            // without the item the legacy port counts as offered.
            g.M_bSupportsTLS = true;
            g.M_byOffersLegacyPort = data[0];
            g.M_byOffersHTTPSPort = data[1];
            break;
        case 17: {
            auto scope = readCountedText(r, id);
            if (!scope) return fail(scope.error());
            g.M_sIdentityProviderOIDCScope = std::move(*scope);
            break;
        }
        // An unknown id is no error. The caller has already stepped over its data, so the walk
        // goes on with the next item.
        default: break;
    }
    return {};
}

}  // namespace

Result<gtwConfig> parseGtwConfigParcel(std::span<const uint8_t> parcel) {
    auto body = parcelBody(parcel);
    if (!body) return fail(formatError(body.error(), "Gateway Configuration parcel is malformed"));
    gtwConfig g;
    ByteReader r(*body);
    auto leading = r.u32();
    if (!leading) return fail(formatError(std::nullopt, "Gateway Configuration parcel of %v body bytes lacks its leading number", body->size()));
    // With a leading number of 0 nothing after it is read, and the result holds only defaults.
    if (*leading == 0) return g;
    // Four remaining bytes guarantee that both header reads succeed. One to three bytes left at
    // the end cannot hold a header and are ignored.
    while (r.remaining() >= 4) {
        uint16_t id = *r.u16();
        uint16_t length = *r.u16();
        // The item length counts its own 4-byte header; anything shorter cannot be a whole item.
        if (length < 4)
            return fail(formatError(std::nullopt, "Gateway Configuration item %v has length %v, shorter than its header", id, length));
        // Length 6 gives 2 data bytes; length 4 gives none, which is enough for a flag item. The
        // item is then parsed from this span alone, so a wrong text count inside it cannot reach
        // into the next item.
        auto data = r.bytes(length - 4u);
        if (!data)
            return fail(formatError(std::nullopt, "Gateway Configuration item %v of length %v runs past the body: %v bytes remain",
                                    id, length, r.remaining()));
        if (auto st = applyItem(g, id, *data); !st) return fail(st.error());
    }
    return g;
}

std::string gtwConfigToJson(const gtwConfig& g) {
    // The ordered type keeps the keys in the order written here; the plain json type would sort
    // them by name.
    nlohmann::ordered_json j = {
        {"SSOSupport", g.M_uSSOSupport},
        {"VXGSSVersion", g.M_sVXGSSVersion},
        {"UTF16Credentials", g.M_bUTF16Credentials},
        {"GatewayNodeId", g.M_uGatewayNodeId},
        {"RecoverableProtocol", g.M_bRecoverableProtocol},
        {"ControlData", g.M_bControlData},
        {"Redrive", g.M_bRedrive},
        {"SecurityPolicy", g.M_uSecurityPolicy},
        {"NegoMech", g.M_uNegoMech},
        {"IdentityProviderClientID", g.M_sIdentityProviderClientID},
        {"IdentityProviderURL", g.M_sIdentityProviderURL},
        {"IdentityProviderOIDCScope", g.M_sIdentityProviderOIDCScope},
        {"SupportsTLS", g.M_bSupportsTLS},
        {"OffersLegacyPort", g.M_byOffersLegacyPort},
        {"OffersHTTPSPort", g.M_byOffersHTTPSPort},
    };
    // An indent of -1 puts everything on one line, and non-ASCII text stays UTF-8. The texts come
    // from the gateway unchecked, and the replace handler puts U+FFFD for invalid UTF-8 where the
    // default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string gtwConfigToDebugText(const gtwConfig& g) {
    // The arguments match the placeholders by position alone, so a new field needs both in the
    // same place. The four raw version bytes appear here but not in the JSON.
    const auto& v = g.m_abyVXGSSVersion;
    return formatText(
        "{M_uSSOSupport:%v m_abyVXGSSVersion:[%v %v %v %v] M_sVXGSSVersion:%v M_bUTF16Credentials:%v M_uGatewayNodeId:%v "
        "M_bRecoverableProtocol:%v M_bControlData:%v M_bRedrive:%v M_uSecurityPolicy:%v M_uNegoMech:%v "
        "M_sIdentityProviderClientID:%v M_sIdentityProviderURL:%v M_sIdentityProviderOIDCScope:%v M_bSupportsTLS:%v "
        "M_byOffersLegacyPort:%v M_byOffersHTTPSPort:%v}",
        g.M_uSSOSupport, v[0], v[1], v[2], v[3], g.M_sVXGSSVersion, g.M_bUTF16Credentials, g.M_uGatewayNodeId,
        g.M_bRecoverableProtocol, g.M_bControlData, g.M_bRedrive, g.M_uSecurityPolicy, g.M_uNegoMech,
        g.M_sIdentityProviderClientID, g.M_sIdentityProviderURL, g.M_sIdentityProviderOIDCScope, g.M_bSupportsTLS,
        g.M_byOffersLegacyPort, g.M_byOffersHTTPSPort);
}

}  // namespace vellamar::driver
