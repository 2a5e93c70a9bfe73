// txweb's credentials file (web-auth), its state files, its TLS identity and
// `txctl metrics-token`.
#include "support/txsim_harness.h"
#include "txweb/auth_store.h"
#include "txweb/state_file.h"
#include "txweb/tls_identity.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using txweb::AuthStore;

// Permission bits of path, such as 0600, or -1 when stat fails; stat follows a symbolic link, so a
// link reports the mode of what it points to.
int mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(TxwebAuthStore, PasswordSetCheckedAndKeptInMode0600) {
    txtest::TempDir d;
    AuthStore s(d.file("web-auth"));
    std::string err;
    ASSERT_TRUE(s.refresh(&err)) << "a missing file is an empty store";
    EXPECT_FALSE(s.has_password());
    EXPECT_FALSE(s.check_password(""));
    // The length bounds lie above 5 and below 65 characters: "short" and 65 x's are refused, while
    // the 13-character phrase is accepted.
    EXPECT_FALSE(s.set_password("short", &err));
    EXPECT_FALSE(s.set_password(std::string(65, 'x'), &err));
    ASSERT_TRUE(s.set_password("correct horse", &err)) << err;
    EXPECT_TRUE(s.check_password("correct horse"));
    // The check is exact: one character fewer or one trailing space fails.
    EXPECT_FALSE(s.check_password("correct hors"));
    EXPECT_FALSE(s.check_password("correct horse "));
    EXPECT_EQ(mode_of(d.file("web-auth")), 0600);
    const std::string text = txtest::read_file(d.file("web-auth"));
    // The file holds an argon2id hash with memory cost 16384 and 3 passes, not the password text.
    EXPECT_EQ(text.find("correct"), std::string::npos) << "no plain text";
    EXPECT_NE(text.find("password $argon2id$"), std::string::npos);
    EXPECT_NE(text.find("m=16384,t=3"), std::string::npos) << text;
    // The write leaves no web-auth.new beside the file.
    EXPECT_FALSE(txtest::file_exists(d.file("web-auth.new")));

    // Another reader (txctl, a restart) sees the same.
    AuthStore other(d.file("web-auth"));
    ASSERT_TRUE(other.refresh(&err));
    EXPECT_TRUE(other.check_password("correct horse"));
}

// Each store keeps what it last read: a token added through ctl stays unknown to web until web's
// refresh reads the file again.
TEST(TxwebAuthStore, ChangesOnDiskAreReadAgain) {
    txtest::TempDir d;
    AuthStore web(d.file("web-auth"));
    AuthStore ctl(d.file("web-auth"));
    std::string err, token;
    ASSERT_TRUE(web.refresh(&err));
    ASSERT_TRUE(ctl.refresh(&err));
    ASSERT_TRUE(ctl.add_token(&token, &err));
    EXPECT_FALSE(web.check_token(token)) << "not read yet";
    ASSERT_TRUE(web.refresh(&err));
    EXPECT_TRUE(web.check_token(token));
    EXPECT_FALSE(web.check_token(token + "0"));
    EXPECT_FALSE(web.check_token(""));
    // The file removed: nothing is let in.
    ASSERT_EQ(::unlink(d.file("web-auth").c_str()), 0);
    // A refresh of a removed file succeeds, as it does for a missing one, and leaves an empty
    // store that lets no token in.
    ASSERT_TRUE(web.refresh(&err));
    EXPECT_FALSE(web.check_token(token));
}

TEST(TxwebAuthStore, TokensOnlyAsHashesAndBounded) {
    txtest::TempDir d;
    AuthStore s(d.file("web-auth"));
    std::string err;
    ASSERT_TRUE(s.refresh(&err));
    std::string first, last;
    ASSERT_TRUE(s.add_token(&first, &err));
    // The caller gets a 64-character token that does not appear in the file in that form.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(txtest::read_file(d.file("web-auth")).find(first), std::string::npos);
    // With first already stored, kMaxTokens more additions make kMaxTokens+1 in all, so the count
    // stays at kMaxTokens and exactly one, the oldest, is dropped.
    for (std::size_t i = 0; i < txweb::kMaxTokens; ++i)
        ASSERT_TRUE(s.add_token(&last, &err));
    EXPECT_EQ(s.token_count(), txweb::kMaxTokens);
    EXPECT_FALSE(s.check_token(first)) << "the oldest made room";
    EXPECT_TRUE(s.check_token(last));
}

TEST(TxwebAuthStore, MetricsOpenAndDamagedFiles) {
    txtest::TempDir d;
    AuthStore s(d.file("web-auth"));
    std::string err;
    ASSERT_TRUE(s.refresh(&err));
    EXPECT_FALSE(s.metrics_open()) << "closed by default";
    ASSERT_TRUE(s.set_metrics_open(true, &err));
    // A second store reading the same file sees the setting, so set_metrics_open writes it to
    // disk.
    AuthStore r(d.file("web-auth"));
    ASSERT_TRUE(r.refresh(&err));
    EXPECT_TRUE(r.metrics_open());

    // One file text given to parse: whether parse reports it clean, and what the store holds
    // afterwards.
    struct Row {
        const char* text;
        bool clean;
        bool password;
        bool open;
    };
    // A bad line makes parse return false, but the good lines around it still count: "garbage"
    // before "metrics_open 1" leaves metrics open, and a CRLF ending is accepted. metrics_open 2
    // is refused, as are a plain word or an argon2i hash given as a password. Empty text and
    // comment lines are clean.
    const Row rows[] = {
        {"metrics_open 1\n", true, false, true},
        {"metrics_open 2\n", false, false, false},
        {"password plaintext\n", false, false, false},
        {"password $argon2i$v=19$m=1,t=1,p=1$x$y\n", false, false, false},
        {"token 12\n", false, false, false},
        {"garbage\nmetrics_open 1\r\n", false, false, true},
        {"", true, false, false},
        {"# note\n\n", true, false, false},
    };
    for (const Row& row : rows) {
        // The path is never read, since parse is handed the text directly.
        AuthStore p("unused");
        EXPECT_EQ(p.parse(row.text), row.clean) << row.text;
        EXPECT_EQ(p.has_password(), row.password) << row.text;
        EXPECT_EQ(p.metrics_open(), row.open) << row.text;
    }
    // A file too large is refused whole, not half-read.
    txtest::write_file(d.file("web-auth"), "metrics_open 1\n" + std::string(20000, '#'));
    AuthStore big(d.file("web-auth"));
    // The refresh fails, and metrics stays closed even though the first line would open it.
    EXPECT_FALSE(big.refresh(&err));
    EXPECT_FALSE(big.metrics_open());
}

TEST(TxwebAuthStore, TxctlMetricsTokenPrintsOnceAndStoresTheHash) {
    txtest::TempDir d;
    // TX_TXCTL names the txctl binary; --dir points it at the temporary directory, and 2>&1 puts
    // any error text into what is read.
    const std::string cmd = std::string(TX_TXCTL) + " --dir " + d.path() + " metrics-token 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Zeroed and read to one less than its size, so buf stays NUL-terminated for the failure
    // message.
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    // pclose returns the command's wait status, so 0 means it exited with status 0.
    const int rc = ::pclose(p);
    ASSERT_EQ(rc, 0) << buf;
    std::string token(buf, n);
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(token.back(), '\n');
    token.pop_back();
    EXPECT_EQ(token.size(), 64u);
    AuthStore s(d.file("web-auth"));
    std::string err;
    ASSERT_TRUE(s.refresh(&err));
    EXPECT_TRUE(s.check_token(token));
    // The token is printed but not stored as written, yet check_token still accepts it.
    EXPECT_EQ(txtest::read_file(d.file("web-auth")).find(token), std::string::npos);
    EXPECT_EQ(mode_of(d.file("web-auth")), 0600);
}

TEST(TxwebIdentity, MadeOnceReusedAndRemadeWhenDamaged) {
    txtest::TempDir d;
    std::string note, err;
    // The first call makes the key and the certificate and reports that in note.
    ASSERT_TRUE(txweb::ensure_identity(d.path(), "unit", &note, &err)) << err;
    EXPECT_FALSE(note.empty());
    EXPECT_EQ(mode_of(d.file("web-key.pem")), 0600);
    EXPECT_EQ(mode_of(d.file("web-cert.pem")), 0600);
    const std::string key = txtest::read_file(d.file("web-key.pem"));
    const std::string cert = txtest::read_file(d.file("web-cert.pem"));
    // A second call over sound files keeps them: note stays empty and the key's bytes are
    // unchanged.
    ASSERT_TRUE(txweb::ensure_identity(d.path(), "unit", &note, &err));
    EXPECT_TRUE(note.empty()) << "kept: " << note;
    EXPECT_EQ(txtest::read_file(d.file("web-key.pem")), key);
    SSL_CTX* ctx = txweb::make_tls_context(d.path(), &err);
    EXPECT_NE(ctx, nullptr) << err;
    // SSL_CTX_free does nothing when given a null pointer, so a failed context does not crash
    // here.
    SSL_CTX_free(ctx);

    // A cut-short key, a certificate of another key, garbage: made anew.
    struct Row {
        const char* file;
        std::string text;
    };
    // A second identity supplies a valid certificate that belongs to a different key.
    txtest::TempDir other;
    ASSERT_TRUE(txweb::ensure_identity(other.path(), "unit", &note, &err));
    // Each row damages the files the previous row left behind, and each must lead ensure_identity
    // to make a new key and a usable TLS context.
    const Row rows[] = {
        {"web-key.pem", key.substr(0, key.size() / 2)},
        {"web-cert.pem", txtest::read_file(other.file("web-cert.pem"))},
        {"web-cert.pem", "garbage"},
        {"web-key.pem", ""},
    };
    for (const Row& r : rows) {
        txtest::write_file(d.file(r.file), r.text);
        ASSERT_TRUE(txweb::ensure_identity(d.path(), "unit", &note, &err)) << err;
        EXPECT_NE(note.find("made a new key"), std::string::npos) << r.file;
        ctx = txweb::make_tls_context(d.path(), &err);
        EXPECT_NE(ctx, nullptr) << err;
        SSL_CTX_free(ctx);
    }
    EXPECT_NE(txtest::read_file(d.file("web-key.pem")), key);
}

TEST(TxwebStateFile, WriteFailsCleanlyInAMissingFolder) {
    std::string err;
    // The folder is not made; the call returns false with a message.
    EXPECT_FALSE(txweb::write_state_file("/nonexistent-dir/x", "a", &err));
    EXPECT_FALSE(err.empty());
}

TEST(TxwebStateFile, BoardDirectoryMadeAndMendedButNeverFollowed) {
    // The board's files live in a directory of the web user, not the root-owned
    // application directory, where web-auth's rename would fail after the drop.
    EXPECT_STREQ(txweb::kBoardStateDir, "/opt/dvr_rdk/web");

    txtest::TempDir d;
    // These are the process's own ids, so setting the owner works without root.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    std::string err;
    const std::string web = d.file("web");
    // A missing directory is made with mode 0700.
    ASSERT_TRUE(txweb::ensure_state_dir(web, uid, gid, &err)) << err;
    EXPECT_EQ(mode_of(web), 0700);
    // An existing one with a loose mode: mended; its files keep theirs.
    txtest::write_file(web + "/web-cert.pem", "cert");
    ASSERT_EQ(::chmod((web + "/web-cert.pem").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(web.c_str(), 0755), 0);
    ASSERT_TRUE(txweb::ensure_state_dir(web, uid, gid, &err)) << err;
    EXPECT_EQ(mode_of(web), 0700);
    EXPECT_EQ(mode_of(web + "/web-cert.pem"), 0644);
    EXPECT_EQ(txtest::read_file(web + "/web-cert.pem"), "cert");

    // A link in its place (even to a directory), a file, no parent: refused,
    // the link's target untouched.
    const std::string target = d.file("elsewhere");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), d.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(d.file("none").c_str(), d.file("dangling").c_str()), 0);
    txtest::write_file(d.file("file"), "x");
    // A link to a directory, a dangling link, a plain file, and a path whose parent is missing are
    // each refused with a message.
    for (const char* bad : {"link", "dangling", "file", "none/web"}) {
        err.clear();
        EXPECT_FALSE(txweb::ensure_state_dir(d.file(bad), uid, gid, &err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
    // The linked directory keeps 0755, and no parent "none" is made.
    EXPECT_EQ(mode_of(target), 0755);
    EXPECT_FALSE(txtest::file_exists(d.file("none")));
}

// id_of reads passwd or group text. The name must equal the first field exactly, and the id is the
// third field, so txweb gives 1001 (not its group 1002) and the earlier txwebber line does not
// match. An empty or non-numeric third field, or a line without fields, is refused. A group line
// such as txctrl:x:300:txweb yields 300.
TEST(TxwebStateFile, UserAndGroupIdsFromTheFiles) {
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                               "txwebber:x:5:5::/:/bin/false\n"
                               "txweb:x:1001:1002::/nonexistent:/bin/false\n";
    unsigned long id = 0;
    EXPECT_TRUE(txweb::id_of(passwd, "txweb", &id));
    EXPECT_EQ(id, 1001u);
    EXPECT_TRUE(txweb::id_of(passwd, "root", &id));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(txweb::id_of(passwd, "txwe", &id));
    EXPECT_FALSE(txweb::id_of("txweb:x::1\n", "txweb", &id));
    EXPECT_FALSE(txweb::id_of("txweb:x:12a:1\n", "txweb", &id));
    EXPECT_FALSE(txweb::id_of("txweb", "txweb", &id));
    EXPECT_TRUE(txweb::id_of("txctrl:x:300:txweb", "txctrl", &id));
    EXPECT_EQ(id, 300u);
}

} // namespace
