// Runs ravelnet-private as a process and checks exit statuses and what it prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. run() copies the entries into the environment of
// the child.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The result of one child process. A normal exit gives its exit status, 0 to 255, and death by a
// signal gives 1000 plus the signal number, so the two cannot be confused.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable in a scratch directory that is made anew for each test. Relative file names
// in the arguments refer to that directory, so a test can create `dir_ / "r.toml"` and pass just
// `r.toml`.
class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ravelnet-process-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs in the test directory with HOME pointing inside it (no user configuration file)
    // and the given extra environment.
    Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        // Output goes to files and not to pipes. A pipe could fill up and block the child while
        // this process waits for it to end.
        const auto out_path = dir_ / "stdout";
        const auto err_path = dir_ / "stderr";
        // `words` owns the strings and argv only points into them, so `words` must not change once
        // the pointers are taken.
        std::vector<std::string> words{RAVELNET_PRIVATE_EXE};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        // Inherits the environment except for the three variables that would change the result on
        // a developer's machine. Only inherited entries are filtered, so a RUST_LOG passed in
        // `env` by a test gets through.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
                !entry.starts_with("RUST_LOG=")) {
                env.push_back(entry);
            }
        }
        env.push_back("HOME=" + (dir_ / "home").string());
        std::vector<char*> envp;
        for (auto& e : env) {
            // The pointers are taken after the last push_back on `env`. An earlier one could
            // dangle when the vector grows and moves its strings.
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is at its end from the start, so the child cannot wait for a terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The change of directory applies to the child only, and the test process stays where it
        // is.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = 0;
        // posix_spawn does not search PATH, and the child changes directory before it executes
        // argv[0]. A relative RAVELNET_PRIVATE_EXE would therefore be looked up under dir_.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        Outcome outcome;
        int wstatus = 0;
        EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
        // An abort, signal 6, shows up as 1006, which no expected exit status equals.
        outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
        // Read only after waitpid, when the child has ended and its output is complete.
        outcome.out = read(out_path);
        outcome.err = read(err_path);
        return outcome;
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        // For an empty file this sets the fail bit on `s`, which does no harm: str() still returns
        // an empty string.
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

TEST_F(Process, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const auto o = run({flag});
        EXPECT_EQ(o.status, 0);
        EXPECT_THAT(o.out, HasSubstr("Usage: ravelnetd-private"));
        EXPECT_TRUE(o.err.empty());
    }
    const auto v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "ravelnetd-private 0.6.1\n");
}

TEST_F(Process, UsageErrorsExitTwoBeforeAnythingElse) {
    // Each row must fail while the command line is parsed. 65536 is one above the highest TCP
    // port, and the missing file in the same row would give status 1 if it were opened first.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"},
             {"--log-format", "COMPACT"},
             {"peers"},
             {"routes"},
             {"message"},
             // The missing configuration file is never looked at.
             {"-c", "missing.toml", "--tcp-listen-port", "65536"}}) {
        SCOPED_TRACE(args[0]);
        const auto o = run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_TRUE(o.out.empty());
        EXPECT_FALSE(o.err.empty());
        // This text would show that the configuration file was looked for before the usage error
        // was found.
        EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Error: Config file")));
    }
    EXPECT_THAT(run({"--log-format", "COMPACT"}).err, HasSubstr("invalid logging format"));
}

TEST_F(Process, MissingConfigFileIsStatusOne) {
    // The option must work without a subcommand, before one and after one, with the same message
    // each time. The command lines are valid, hence status 1 and not 2.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-c", "missing.toml"},
                                               {"-c", "missing.toml", "inspect"},
                                               {"inspect", "--config-file", "missing.toml"}}) {
        SCOPED_TRACE(args.back());
        const auto o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Error: Config file \"missing.toml\" not found\n");
    }
}

TEST_F(Process, InvalidConfigFileFailsSubcommandsToo) {
    std::ofstream(dir_ / "r.toml") << "tcp_listen_port = 9000\n";
    // `inspect` with a key has no use for peers, yet the configuration is checked before the
    // subcommand runs. The message repeats the path as it was given, relative to the working
    // directory.
    const auto o = run({"-c", "r.toml", "inspect", std::string(64, 'a')});
    EXPECT_EQ(o.status, 1);
    // The error names the file it comes from.
    EXPECT_EQ(o.err, "Error: r.toml: missing field `peers`\n");
    EXPECT_TRUE(o.out.empty());
}

TEST_F(Process, DefaultConfigFileIsRead) {
    std::filesystem::create_directories(dir_ / "home" / ".config" / "ravelnet");
    // run() sets HOME to this `home` directory and drops XDG_CONFIG_HOME, so the default file is
    // looked up here. The number 5 is neither a string nor a list of strings.
    std::ofstream(dir_ / "home" / ".config" / "ravelnet" / "ravelnet.toml") << "peers = 5\n";
    const auto o = run({"inspect", std::string(64, 'a')});
    EXPECT_EQ(o.status, 1);
    // Named, as an operator may not know that the default file is read.
    EXPECT_EQ(o.err,
              "Error: " + (dir_ / "home" / ".config" / "ravelnet" / "ravelnet.toml").string() +
                  ": data did not match any variant of untagged enum StringOrVec\n");
}

TEST_F(Process, InvalidRustLogStopsTheProcess) {
    // `loud` is not a log level. The bad filter ends the process with a status of its own, neither
    // 1 nor 2, and before the subcommand prints anything.
    const auto o = run({"inspect", std::string(64, 'a')}, {"RUST_LOG=ravelnet=loud"});
    EXPECT_EQ(o.status, 101);
    EXPECT_THAT(o.err, HasSubstr("invalid RUST_LOG"));
    EXPECT_TRUE(o.out.empty());
}

TEST_F(Process, InspectShowsTheAddressOfAPublicKey) {
    // Alice's public key from RFC 7748, section 6.1.
    const std::string alice = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    // A fixed value and not one computed by the code under test, so a change in how addresses are
    // derived from keys is noticed. Groups are printed without leading zeros, as in `ab8`.
    const std::string address = "520:c662:fd00:9e92:5d99:34ed:ab8:82ab";
    const auto text = run({"inspect", alice});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "Public key: " + alice + "\nAddress: " + address + "\n");
    EXPECT_EQ(text.err, "");
    const auto json = run({"inspect", "--json", alice});
    EXPECT_EQ(json.status, 0);
    // The whole text is compared, so order of the fields, indent and final line end are part of
    // what scripts can rely on.
    EXPECT_EQ(json.out,
              "{\n  \"publicKey\": \"" + alice + "\",\n  \"address\": \"" + address + "\"\n}\n");
}

TEST_F(Process, Inspect) {
    const std::string key(64, 'a');
    const auto text = run({"inspect", key});
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(text.out, StartsWith("Public key: " + key + "\nAddress: "));

    const auto json = run({"inspect", "--json", key});
    EXPECT_EQ(json.status, 0);
    EXPECT_THAT(json.out, StartsWith("{\n  \"publicKey\": \"" + key + "\",\n  \"address\": "));

    // Neither a key nor a key file: the default priv_key.bin is looked for in the empty test
    // directory.
    const auto missing = run({"inspect"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("Error: no key to inspect and key file not found"));
    // A client subcommand's log lines go to standard error; standard output holds its data.
    EXPECT_THAT(missing.err, HasSubstr("No key to inspect provided and no key found at "
                                       "\"priv_key.bin\""));
    EXPECT_EQ(missing.out, "");

    // `zz` has the wrong length and no hex digits. The length is what gets reported.
    const auto bad = run({"inspect", "zz"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: public key needs 64 hex digits (32 bytes), found 2\n");

    // The key file option after the subcommand is used.
    std::ofstream(dir_ / "short.bin") << "short";
    // The key argument is valid, so the failure shows that `-k` was honoured and that the key file
    // is read even when a key is given.
    const auto short_file = run({"inspect", "-k", "short.bin", key});
    EXPECT_EQ(short_file.status, 1);
    EXPECT_THAT(short_file.err, HasSubstr("Error: key file short.bin: needs 32 bytes, found 5"));
}

TEST_F(Process, LogLevelAndFormat) {
    const std::string key(64, 'a');
    // 32 bytes make a loadable key file, which the debug line checked below depends on. The file
    // is loaded although each command names a key.
    std::ofstream(dir_ / "priv_key.bin") << std::string(32, 'k');
    // A client subcommand logs on standard error; standard output holds only its data.
    const auto logfmt = run({"--log-format", "logfmt", "-d", "inspect", "--json", key});
    EXPECT_EQ(logfmt.status, 0);
    EXPECT_THAT(logfmt.err, HasSubstr("level=debug target=ravelnetd message=\"Loaded key file at "
                                      "\\\"priv_key.bin\\\"\"\n"));
    EXPECT_THAT(logfmt.out, StartsWith("{\n  \"publicKey\": "));
    EXPECT_THAT(logfmt.out, ::testing::Not(HasSubstr("level=")));
    const auto compact = run({"-d", "inspect", key});
    EXPECT_THAT(compact.err, HasSubstr("DEBUG ravelnetd: Loaded key file at \"priv_key.bin\"\n"));
    EXPECT_THAT(compact.out, StartsWith("Public key: "));
    EXPECT_THAT(compact.out, ::testing::Not(HasSubstr("DEBUG")));
    // silent wins over debug; info hides debug.
    EXPECT_THAT(run({"--silent", "-d", "inspect", key}).err, ::testing::Not(HasSubstr("Loaded")));
    EXPECT_THAT(run({"inspect", key}).err, ::testing::Not(HasSubstr("Loaded")));
    // RUST_LOG directives replace the default level.
    EXPECT_THAT(run({"inspect", key}, {"RUST_LOG=ravelnetd=debug"}).err,
                HasSubstr("Loaded key file"));
}

}  // namespace
