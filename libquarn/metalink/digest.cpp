/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and converts them to and from hex and
 * the base64 of a Repr-Digest field. Sha256Hasher owns one EVP context through a unique_ptr with a
 * custom deleter, and finish() re-initialises that context so the same hasher can go on to a new
 * digest. sha256 and sha256OfRange feed bytes through a hasher. parseReprDigest first has
 * DictionaryParser find the sha-256 member's byte sequence, then digestFromBase64 turns it into
 * exactly 32 bytes. reprDigestValue encodes a digest the other way, using the same alphabet that
 * base64Value inverts.
 */
#include "libquarn/metalink/digest.h"

#include "libquarn/base/ascii.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace quarn::engine {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A range is read in pieces of this size: large enough that the hash, not
// the system call, is the cost.
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;

int base64Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Exactly 32 bytes of RFC 4648 base64, padded or not (RFC 8941 asks a parser
// to accept both); bits left over must be zero, so one digest has one form.
std::optional<Sha256> digestFromBase64(std::string_view text) {
    // 32 bytes are 256 bits, so the unpadded form takes 43 characters (258 bits) and the padded
    // form adds exactly one '='; any other length is rejected.
    if (text.size() == 44) {
        if (text.back() != '=') return std::nullopt;
        text.remove_suffix(1);
    }
    if (text.size() != 43) return std::nullopt;
    Sha256 out{};
    std::size_t at = 0;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Holds at most 13 bits at a time. When 8 or more are held, the top byte is emitted and
        // the mask keeps the rest, so 43 characters yield exactly 32 bytes and at never passes 31.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[at++] = static_cast<std::uint8_t>(bits >> held);
            bits &= (1U << held) - 1;
        }
    }
    // After 43 characters, 258 − 256 = 2 bits are left. They must be zero, or two texts would
    // decode to the same digest.
    if (bits != 0) return std::nullopt;
    return out;
}

// RFC 8941 structured-field dictionary, strictly: any text that is not one
// gives no members at all. Only what a Repr-Digest needs is kept (each
// member's byte sequence, if it is one); the rest is checked and skipped.
class DictionaryParser {
public:
    explicit DictionaryParser(std::string_view text) : text_(text) {}

    // The last value given for `wanted` (a later member replaces an earlier
    // one); nullopt when the text is not a dictionary or `wanted` is not a
    // byte sequence in it.
    std::optional<std::string_view> byteSequence(std::string_view wanted) {
        // A key with no '=' is a boolean, and bytes stays nullopt for it. A later bare `sha-256`
        // therefore resets found to nullopt, just as a later byte sequence would replace the
        // earlier one.
        std::optional<std::string_view> found;
        // Only spaces may lead the text, while tabs are accepted around commas (skipOws). Empty or
        // all-space text is not a dictionary.
        skipSpaces();
        if (atEnd()) return std::nullopt;
        for (;;) {
            const std::optional<std::string_view> key = parseKey();
            if (!key) return std::nullopt;
            std::optional<std::string_view> bytes;
            if (peek('=')) {
                ++at_;
                if (peek('(')) {
                    if (!skipInnerList()) return std::nullopt;
                } else if (!parseBareItem(&bytes)) {
                    return std::nullopt;
                }
            }
            if (!skipParameters()) return std::nullopt;
            if (*key == wanted) found = bytes;
            skipOws();
            if (atEnd()) break;
            if (!peek(',')) return std::nullopt;
            ++at_;
            skipOws();
            if (atEnd()) return std::nullopt; // a trailing comma
        }
        return found;
    }

private:
    bool atEnd() const { return at_ >= text_.size(); }
    bool peek(char c) const { return !atEnd() && text_[at_] == c; }
    void skipSpaces() {
        while (peek(' ')) ++at_;
    }
    void skipOws() {
        while (peek(' ') || peek('\t')) ++at_;
    }
    static bool lcalpha(char c) { return c >= 'a' && c <= 'z'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool alpha(char c) { return lcalpha(c) || (c >= 'A' && c <= 'Z'); }

    std::optional<std::string_view> parseKey() {
        const std::size_t start = at_;
        // A key must start with a lower-case letter or '*'. Upper case ends parsing with nullopt.
        if (atEnd() || !(lcalpha(text_[at_]) || text_[at_] == '*')) return std::nullopt;
        ++at_;
        while (!atEnd()) {
            const char c = text_[at_];
            if (!(lcalpha(c) || digit(c) || c == '_' || c == '-' || c == '.' || c == '*')) break;
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }

    // An item's value; a byte sequence's content goes to `bytes`.
    bool parseBareItem(std::optional<std::string_view>* bytes) {
        if (atEnd()) return false;
        const char c = text_[at_];
        if (c == '-' || digit(c)) return skipNumber();
        if (c == '"') return skipString();
        if (c == '*' || alpha(c)) return skipToken();
        if (c == ':') {
            // Only the characters are checked here: base64 letters or '='. Their decoding and
            // length are left to digestFromBase64, and the returned view excludes both colons.
            const std::size_t start = ++at_;
            while (!atEnd() && text_[at_] != ':') {
                const char b = text_[at_];
                if (base64Value(b) < 0 && b != '=') return false;
                ++at_;
            }
            if (atEnd()) return false;
            if (bytes != nullptr) *bytes = text_.substr(start, at_ - start);
            ++at_;
            return true;
        }
        if (c == '?') {
            ++at_;
            if (!peek('0') && !peek('1')) return false;
            ++at_;
            return true;
        }
        return false;
    }

    // Accepts an integer of up to 15 digits, or a decimal with at most 12 integer digits and 1 to
    // 3 fraction digits. For example, "1.5" passes, but "1." fails on fraction == 0 and "-" fails
    // on digits == 0.
    bool skipNumber() {
        if (peek('-')) ++at_;
        std::size_t digits = 0;
        std::size_t fraction = 0;
        bool decimal = false;
        while (!atEnd()) {
            const char c = text_[at_];
            if (digit(c)) {
                ++(decimal ? fraction : digits);
            } else if (c == '.' && !decimal) {
                if (digits > 12) return false;
                decimal = true;
            } else {
                break;
            }
            ++at_;
            // This runs after the digit is consumed, so a 16th integer digit fails at once instead
            // of at the end of the run.
            if (!decimal && digits > 15) return false;
        }
        if (digits == 0) return false;
        return !decimal || (fraction >= 1 && fraction <= 3);
    }

    bool skipString() {
        ++at_;
        while (!atEnd()) {
            const char c = text_[at_++];
            if (c == '\\') {
                if (!peek('"') && !peek('\\')) return false;
                ++at_;
            } else if (c == '"') {
                return true;
            } else if (c < 0x20 || c > 0x7e) {
                return false;
            }
        }
        return false;
    }

    bool skipToken() {
        ++at_;
        // tchar, ':' and '/'
        static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~:/";
        // The token's first character was checked by parseBareItem. This loop takes every
        // character that may follow it and cannot fail.
        while (!atEnd() && (alpha(text_[at_]) || digit(text_[at_]) ||
                            kExtra.find(text_[at_]) != std::string_view::npos))
            ++at_;
        return true;
    }

    // Parameter values are parsed only for syntax. A byte sequence among them is never reported,
    // because nullptr is passed.
    bool skipParameters() {
        while (peek(';')) {
            ++at_;
            skipSpaces();
            if (!parseKey()) return false;
            if (peek('=')) {
                ++at_;
                if (!parseBareItem(nullptr)) return false;
            }
        }
        return true;
    }

    bool skipInnerList() {
        ++at_;
        for (;;) {
            skipSpaces();
            if (peek(')')) {
                ++at_;
                return true;
            }
            if (!parseBareItem(nullptr) || !skipParameters()) return false;
            // Inner-list items must be separated by at least one space or end at ')'. Running off
            // the end fails here, because peek is false at the end.
            if (!peek(' ') && !peek(')')) return false;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

// The constructor fails with an exception, so a constructed hasher always holds an initialised
// SHA-256 context.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("OpenSSL cannot set up SHA-256");
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(ctx_.get(), data, length) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

Sha256 Sha256Hasher::finish() {
    Sha256 out{};
    unsigned int written = 0;
    // Re-initialising after the final step lets the caller reuse the hasher. A failure at either
    // step throws, so a short or failed digest is never returned.
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &written) != 1 || written != out.size() ||
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 finish failed");
    return out;
}

Sha256Hasher Sha256Hasher::clone() const {
    // The copy first gets its own fresh context from the constructor. EVP_MD_CTX_copy_ex then
    // overwrites that context with this hasher's state, leaving the original untouched.
    Sha256Hasher copy;
    if (EVP_MD_CTX_copy_ex(copy.ctx_.get(), ctx_.get()) != 1)
        throw std::runtime_error("SHA-256 copy failed");
    return copy;
}

Sha256 sha256(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish();
}

std::optional<Sha256> sha256OfRange(int fd, int64_t offset, int64_t length) {
    if (offset < 0 || length < 0) return std::nullopt;
    Sha256Hasher hasher;
    // The buffer is at most 256 KiB and shrinks for short ranges. A zero length gives an empty
    // buffer, skips the loop and returns the digest of no bytes.
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(kReadChunk))));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<int64_t>(length, static_cast<int64_t>(buffer.size())));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        // An interrupted read is retried at the same offset. A return of 0 means the file ended
        // inside the range, which gives nullopt just as an error does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
        length -= n;
    }
    return hasher.finish();
}

std::optional<Sha256> sha256FromHex(std::string_view hex) {
    Sha256 out{};
    // Exactly 64 digits are required, two per byte, with the high nibble first.
    if (hex.size() != out.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigitValue(hex[2 * i]);
        const int lo = hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string reprDigestValue(const Sha256& digest) {
    std::string out = "sha-256=:";
    std::uint32_t bits = 0;
    int held = 0;
    // 256 bits make 42 whole sextets with 4 bits left over. Those 4 bits are shifted left by 2 to
    // form the 43rd character.
    for (const std::uint8_t b : digest) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += kBase64[(bits >> held) & 63];
        }
    }
    if (held > 0) out += kBase64[(bits << (6 - held)) & 63];
    while ((out.size() - 9) % 4 != 0) out += '=';
    out += ':';
    return out;
}

std::optional<Sha256> parseReprDigest(std::string_view fieldValue) {
    const std::optional<std::string_view> bytes =
        DictionaryParser(fieldValue).byteSequence("sha-256");
    if (!bytes) return std::nullopt;
    return digestFromBase64(*bytes);
}

} // namespace quarn::engine
