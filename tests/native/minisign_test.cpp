/*
 * Checks the minisign reader against files made by the minisign command-line tool. The suite setup
 * makes two key pairs in a fresh temporary folder, a 200000-byte pseudo-random package, and three
 * signatures of it: prehashed with a trusted comment, legacy, and one made with the second key.
 * The tests parse keys and signatures in their several text forms, verify in memory and on file,
 * check how key ids are printed, tamper with data, comment and key, and feed malformed texts. The
 * helpers key, sig and package reread those files, so every test relies on SetUpTestSuite having
 * run first.
 */
#include "platform/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace mx;

namespace {

// Reads the whole file in binary mode, so no line endings are translated; a file that cannot be
// opened yields an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Standard-alphabet base64 with padding, used to build the wrapped forms of key and signature
// files that the parser must also accept.
std::string base64(const std::string& s) {
    // The length libsodium reports includes room for a terminating NUL.
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // trailing NUL
    return out;
}

// Output is thrown away, and the raw value of std::system is returned, so only zero can be read as
// success.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Key pairs and signatures made by the minisign tool itself, once for the suite.
class MinisignTest : public ::testing::Test {
protected:
    static inline fs::path dir;

    static void SetUpTestSuite() {
        ASSERT_GE(sodium_init(), 0);
        // A random suffix gives each run its own folder, so runs on the same machine do not share
        // key files.
        dir = fs::temp_directory_path() / ("mx-minisign-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        auto d = dir.string();
        // -G makes a key pair and -W leaves the secret key without a password, so no prompt can
        // stop the run.
        ASSERT_EQ(run("minisign -G -W -p " + d + "/a.pub -s " + d + "/a.key"), 0) << "minisign tool missing";
        ASSERT_EQ(run("minisign -G -W -p " + d + "/b.pub -s " + d + "/b.key"), 0);
        std::string package(200000, '\0');
        // A fixed seed makes the package bytes the same on every run.
        std::mt19937 rng(7);
        for (auto& c : package) c = static_cast<char>(rng());
        write_text(dir / "pkg", package);
        // -t sets the trusted comment that the global signature covers; test
        // AcceptsBothSignatureFormsInEveryEncoding reads it back.
        ASSERT_EQ(run("minisign -S -s " + d + "/a.key -m " + d + "/pkg -x " + d +
                      "/pkg.hashed -t 'timestamp:1700000000\tversion:1.2.3'"),
                  0);
        // -l asks for the legacy form, which signs the data itself rather than its hash.
        ASSERT_EQ(run("minisign -S -l -s " + d + "/a.key -m " + d + "/pkg -x " + d +
                      "/pkg.legacy -t 'version:1.2.3'"),
                  0);
        // Signed with key b, so verifying it with key a must fail.
        ASSERT_EQ(run("minisign -S -s " + d + "/b.key -m " + d + "/pkg -x " + d + "/pkg.other"), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // A parse failure is reported with its message before the value is taken.
    static minisign::PublicKey key(const char* name) {
        auto k = minisign::parse_public_key(read_text(dir / name));
        EXPECT_TRUE(k) << (k ? "" : k.error());
        return k.value();
    }
    static minisign::Signature sig(const std::string& text) {
        auto s = minisign::parse_signature(text);
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s.value();
    }
    static std::vector<std::uint8_t> package() {
        auto s = read_text(dir / "pkg");
        return {s.begin(), s.end()};
    }
};

TEST_F(MinisignTest, AcceptsBothSignatureFormsInEveryEncoding) {
    auto pub_file = read_text(dir / "a.pub");
    // Everything after the first newline: the bare base64 key line, without its comment line.
    auto key_line = pub_file.substr(pub_file.find('\n') + 1);
    auto data = package();
    // Three forms of the same key: the whole file, the whole file wrapped in base64 again, and the
    // key line alone.
    for (const auto& key_text : {pub_file, base64(pub_file), key_line}) {
        auto k = minisign::parse_public_key(key_text);
        ASSERT_TRUE(k) << k.error();
        for (const char* name : {"pkg.hashed", "pkg.legacy"}) {
            auto sig_text = read_text(dir / name);
            for (const auto& s_text : {sig_text, base64(sig_text)}) {
                auto s = sig(s_text);
                // The prehashed flag must follow the form the tool wrote: true only for the file
                // made without -l.
                EXPECT_EQ(s.prehashed, std::string(name) == "pkg.hashed");
                EXPECT_TRUE(minisign::verify(k.value(), s, data)) << name;
                // Reads the package from disk instead of from the buffer, and must reach the same
                // verdict.
                auto on_file = minisign::verify_file(k.value(), s, dir / "pkg");
                EXPECT_TRUE(on_file) << name << ": " << (on_file ? "" : on_file.error());
            }
        }
    }
    // The comment comes back exactly as given to -t, with its tab kept.
    EXPECT_EQ(sig(read_text(dir / "pkg.hashed")).trusted_comment, "timestamp:1700000000\tversion:1.2.3");
}

TEST_F(MinisignTest, KeyIdMatchesTheToolsOwnLabel) {
    auto pub_file = read_text(dir / "a.pub");
    auto label = pub_file.substr(0, pub_file.find('\n'));
    EXPECT_EQ(label, "untrusted comment: minisign public key " + minisign::key_id_hex(key("a.pub").key_id));
    // The tool prints the id as a number: a key whose id begins with zero
    // digits (one key in sixteen) is labelled without them.
    const std::pair<minisign::KeyId, const char*> cases[] = {
        {{0x0D, 0x77, 0xE3, 0xF0, 0x99, 0x5F, 0x5C, 0x0D}, "D5C5F99F0E3770D"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
        {{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}, "8899AABBCCDDEEFF"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(minisign::key_id_hex(id), text);
}

TEST_F(MinisignTest, RefusesTamperedDataCommentOrKey) {
    auto a = key("a.pub");
    auto b = key("b.pub");
    auto data = package();
    for (const char* name : {"pkg.hashed", "pkg.legacy"}) {
        auto good = sig(read_text(dir / name));

        auto flipped = data;
        // Flipping one bit in the middle of the package is enough to break the signature.
        flipped[flipped.size() / 2] ^= 0x01;
        auto r = minisign::verify(a, good, flipped);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Assinatura do pacote de atualização inválida.");

        auto comment = good;
        // The data is unchanged but the comment differs, so the global signature over signature
        // and comment fails, with its own message rather than the data message.
        comment.trusted_comment = "timestamp:1700000000\tversion:9.9.9";
        r = minisign::verify(a, comment, data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Comentário confiável da assinatura do pacote não confere.");

        // Key b carries a different key id from the one in the signature, and the error text must
        // contain that phrase.
        r = minisign::verify(b, good, data);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("outra chave"), std::string::npos) << r.error();

        // Another key under the expected key id still fails the signatures.
        auto forged = b;
        // Copying a's id into b's key gets past the id comparison, so only the signature checks
        // can reject it.
        forged.key_id = a.key_id;
        EXPECT_FALSE(minisign::verify(forged, good, data));
    }
    EXPECT_FALSE(minisign::verify(a, sig(read_text(dir / "pkg.other")), data));
}

TEST_F(MinisignTest, RefusesMalformedTexts) {
    auto sig_text = read_text(dir / "pkg.hashed");
    // Splits the signature file into its lines: 0 the untrusted comment, 1 the signature, 2 the
    // trusted comment, 3 the global signature.
    auto lines = [&] {
        std::vector<std::string> out;
        std::stringstream ss(sig_text);
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }();
    auto join = [](std::vector<std::string> v) {
        std::string s;
        for (auto& l : v) s += l + "\n";
        return s;
    };
    auto no_trusted = lines;
    // The trusted comment line loses its required prefix.
    no_trusted[2] = "comment: version:1.2.3";
    auto short_sig = lines;
    // A signature line cut to 40 characters decodes to too few bytes.
    short_sig[1] = short_sig[1].substr(0, 40);
    auto unknown_alg = lines;
    unknown_alg[1][1] = 'A';  // "RA..." decodes to another algorithm tag
    // Leaves out the global signature line.
    auto three_lines = std::vector<std::string>(lines.begin(), lines.begin() + 3);

    for (const auto& bad : {std::string(), std::string("nonsense"), join(no_trusted), join(short_sig),
                            join(unknown_alg), join(three_lines), base64("untrusted comment: x\nAAAA\n")}) {
        EXPECT_FALSE(minisign::parse_signature(bad)) << bad;
    }
    // A key too short to decode, a whole signature file given as a key, and a key line that is not
    // base64 must all be refused.
    for (const auto& bad : {std::string(), std::string("RWQ="), read_text(dir / "pkg.hashed"),
                            std::string("untrusted comment: k\n!!!!\n")}) {
        EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
    }
}

// The version is taken only from a field named exactly version, at the start or after a separator,
// and ends at a blank or a tab; with no such field the result is empty.
TEST(TrustedCommentVersion, FindsTheVersionField) {
    struct Case {
        const char* comment;
        const char* version;
    };
    for (const auto& c : std::vector<Case>{
             {"timestamp:1700000000\tfile:pkg\tversion:1.2.3", "1.2.3"},
             {"version:0.9.12", "0.9.12"},
             {"version:2.0.0-rc.1 timestamp:1", "2.0.0-rc.1"},
             {"timestamp:1700000000\tfile:pkg\thashed", ""},
             {"myversion:1.2.3", ""},
             {"", ""},
         }) {
        EXPECT_EQ(minisign::trusted_comment_version(c.comment), c.version) << c.comment;
    }
}

}  // namespace
