#pragma once
// A workshop's signing key made for one test: gpg --quick-gen-key without a passphrase in
// a GNUPGHOME of its own (nothing secret lies in the repository), and a signed release set
// made with it. Needs the packages gpg and gpg-agent. Header only, Qt Core for the runs.
//
// Not thread-safe: one test thread owns an instance.

#include <QProcess>
#include <QStringList>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "support/pty.h"

class TestKey {
public:
    explicit TestKey(const std::string& name) {
        Gpg({"--quick-gen-key", QString::fromStdString(name + " <" + name + "@example.org>"),
             "ed25519", "sign", "never"});
        const std::string listing = Gpg({"--with-colons", "--list-keys"});
        const auto at = listing.find("\nfpr:");
        if (at == std::string::npos)
            throw std::runtime_error("gpg made no key: " + listing);
        const auto start = listing.find_first_not_of(':', at + 5);
        m_fingerprint = listing.substr(start, listing.find(':', start) - start);
    }
    ~TestKey() {
        QProcess::execute(
            "gpgconf", {"--homedir", QString::fromStdString(m_home.Path()), "--kill", "gpg-agent"});
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    const std::string& Fingerprint() const { return m_fingerprint; }

    // The public key as `gpg --export` (binary) or `gpg --export --armor` writes it.
    void Export(const std::string& path, bool armored) const {
        QStringList arguments{"--output", QString::fromStdString(path)};
        if (armored)
            arguments << "--armor";
        Gpg(arguments << "--export");
    }
    // A detached signature of `file` at `signature`, armored or binary.
    void Sign(const std::string& file, const std::string& signature, bool armored = true) const {
        QStringList arguments{"--output", QString::fromStdString(signature), "--detach-sign"};
        if (armored)
            arguments.insert(2, "--armor");
        Gpg(arguments << QString::fromStdString(file));
    }

    // Runs gpg with this key's home; its standard output. Throws when it fails.
    std::string Gpg(QStringList arguments) const {
        arguments =
            QStringList{"--batch",      "--yes",     "--no-tty",
                        "--passphrase", "",          "--pinentry-mode",
                        "loopback",     "--homedir", QString::fromStdString(m_home.Path())} +
            arguments;
        QProcess gpg;
        gpg.start("gpg", arguments);
        if (!gpg.waitForFinished(60000) || gpg.exitStatus() != QProcess::NormalExit ||
            gpg.exitCode() != 0)
            throw std::runtime_error("gpg " + arguments.join(' ').toStdString() +
                                     " failed: " + gpg.readAllStandardError().toStdString());
        return gpg.readAllStandardOutput().toStdString();
    }

private:
    TempDir m_home;
    std::string m_fingerprint;
};

// SHA256SUMS of the files `names` of `dir` as sha256sum writes it.
inline std::string Sha256SumsOf(const TempDir& dir, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        std::ifstream in(dir.File(name), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        list += Sha256::HexOf(bytes) + "  " + name + "\n";
    }
    return list;
}
