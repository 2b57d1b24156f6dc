/*
 * Checks three things on real files: how a configured save folder is normalised and repaired, how
 * a torrent's data is found again after it moved, and how lookups, deletion and user actions treat
 * a known torrent's files. The helpers lay out folders below an isolated test home and build
 * .torrent files from them, so the code under test reads true content and not stubs; a test core
 * stands in for the engine. Each class keeps its members for its whole run, so init() puts
 * configuration and folders back before every case and every data row. main() isolates the home
 * first and then runs the classes one after another, gathering their results in one exit status.
 */
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "client/existing_data.h"
#include "client/path_text.h"
#include "client/queue_marks.h"
#include "client/removed_rows.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_actions.h"
#include "client/torrent_data_removal.h"
#include "client/torrent_pieces.h"
#include "client/user_choices.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/torrent_file.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// UTF-8 text, because most expected paths are built by appending to this string and compared as
// text.
std::string home() {
    return testing::test_home().toStdString();
}

// Creates missing parent folders and overwrites a file that is there. Every byte is `fill`, so two
// files of one size match in content exactly when their fill matches: 'x' against 'y' gives the
// same name and size with other bytes, which a content check alone can tell apart.
void write_file(const fs::path& path, size_t size, char fill = 'x') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
}

// A .torrent, outside every searched folder but its own, made from the files below
// `parent` as they are now.
std::string torrent_for(const fs::path& parent, const QStringList& paths) {
    // Counts over the whole run, so each call writes a file of its own (1.torrent, 2.torrent and
    // so on) and a torrent made earlier in a case is not overwritten by a later one.
    static int made = 0;
    const fs::path folder = fs::path(home()) / "torrent_files";
    fs::create_directories(folder);
    const std::string out = utf8_of(folder / (std::to_string(++made) + ".torrent"));
    // An empty string reports that no torrent could be written. ExistingDataTest::find() turns an
    // empty string into "no torrent given", so such a failure shows up as a different search and
    // not as an error here.
    if (!testing::write_test_torrent(QString::fromStdString(out),
                                     QString::fromStdString(utf8_of(parent)), paths))
        return {};
    return out;
}

// A fresh folder below the test's home, emptied for each case.
fs::path fresh(const std::string& name) {
    fs::path dir = fs::path(home()) / name;
    // A folder that is not there is no error for remove_all, so the first use of a name works like
    // a later one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// Covers the save folder setting: turning what the user or an old configuration wrote into a
// usable path, and storing the repaired form. Cases change `config` and read the effect through
// `paths`, which is why both live as long as the object.
class SavePathsTest : public QObject {
    Q_OBJECT

    Config config{Json::object()};
    // Built from `config`, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    SavePaths paths{config};

private slots:
    // Qt Test calls this before every case and every data row. The environment belongs to the
    // process, so variables set by normalize(), or by the machine the test runs on, would
    // otherwise steer later cases.
    void init() {
        for (const char* name : {"USERPROFILE", "OneDrive", "OneDriveCommercial",
                                 "OneDriveConsumer", "TALVORO_SP_VAR", "TALVORO_SP_UNSET"})
            ::unsetenv(name);
        config.replace(Json::object());
        paths.set_documents_location(std::nullopt);
        // The fallback folder lies below Documents. The row "relative below the fallback" creates
        // films there, and the next row expects "films" to exist nowhere, so without this removal
        // that row would find the folder of the one before.
        fs::remove_all(fs::path(home()) / "Documents");
        fs::remove_all(fs::path(home()) / "Downloads");
    }

    void normalize_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("make");  // folders created below home first

        QString h = QString::fromStdString(home());
        // Still below the home's own Documents, although normalize() sets the documents location
        // to Docs: that location serves to repair old paths and does not move the fallback.
        QString fallback = h + "/Documents/Semrik Torrent";
        QTest::newRow("empty gives the fallback, not created") << "" << fallback << QStringList{};
        QTest::newRow("blank gives the fallback") << "  \t " << fallback << QStringList{};
        QTest::newRow("existing folder, trimmed")
            << " " + h + "/keep " << h + "/keep" << QStringList{"keep"};
        QTest::newRow("tilde") << "~/keep" << h + "/keep" << QStringList{"keep"};
        QTest::newRow("dollar variable")
            << "$TALVORO_SP_VAR/keep" << h + "/keep" << QStringList{"keep"};
        QTest::newRow("dollar-brace variable")
            << "${TALVORO_SP_VAR}/keep" << h + "/keep" << QStringList{"keep"};
        QTest::newRow("percent variable")
            << "%TALVORO_SP_VAR%/keep" << h + "/keep" << QStringList{"keep"};
        // Both spellings must stay in the text. Replacing an unset variable with nothing would
        // turn this path into "/nowhere//", a different folder that the user never named.
        QTest::newRow("unset variable stays as written")
            << "/nowhere/$TALVORO_SP_UNSET/%TALVORO_SP_UNSET%"
            << "/nowhere/$TALVORO_SP_UNSET/%TALVORO_SP_UNSET%" << QStringList{};
        QTest::newRow("relative below the fallback")
            << "films" << fallback + "/films" << QStringList{"Documents/Semrik Torrent/films"};
        QTest::newRow("relative that exists nowhere comes back as written")
            << "films"
            << "films" << QStringList{};
        // What follows "Documents" in the old path is joined to the location set in normalize():
        // "Torrents" below <home>/Docs gives <home>/Docs/Torrents, which this row creates
        // beforehand.
        QTest::newRow("moved Documents") << "/old/machine/Documents/Torrents"
                                         << h + "/Docs/Torrents" << QStringList{"Docs/Torrents"};
        // Docs/Torrents is created here as well, so the small "d" is the one thing that keeps the
        // path from being remapped as in the row before.
        QTest::newRow("Documents is matched case-sensitively")
            << "/old/documents/Torrents"
            << "/old/documents/Torrents" << QStringList{"Docs/Torrents"};
        // "Films" after the OneDrive part is looked up below the folder named by
        // OneDriveCommercial, which normalize() sets to <home>/od.
        QTest::newRow("moved into OneDrive")
            << "/old/OneDrive/Films" << h + "/od/Films" << QStringList{"od/Films"};
        // section('/', 0, -2) drops the last part of the home path. With a home of /tmp/me the
        // input is /tmp/olduser/profile-data, and the expected result is /tmp/me/profile-data.
        QTest::newRow("another user's profile folder")
            << h.section('/', 0, -2) + "/olduser/profile-data" << h + "/profile-data"
            << QStringList{"profile-data"};
    }
    void normalize() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QStringList, make);
        // init() does not clear these four folders. One left by an earlier row would make a path
        // exist that a later row expects to be missing.
        fs::remove_all(fs::path(home()) / "keep");
        fs::remove_all(fs::path(home()) / "Docs");
        fs::remove_all(fs::path(home()) / "od");
        fs::remove_all(fs::path(home()) / "profile-data");
        for (const QString& dir : make)
            fs::create_directories(fs::path(home()) / dir.toStdString());
        ::setenv("TALVORO_SP_VAR", home().c_str(), 1);
        ::setenv("OneDriveCommercial", (home() + "/od").c_str(), 1);
        // Documents location and variables are set for every row, so the rows that do not mention
        // them also show that their mere presence changes nothing.
        paths.set_documents_location(home() + "/Docs");
        QCOMPARE(QString::fromStdString(paths._normalize_save_path(input.toStdString())), expected);
    }

    void profile_remap_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("profile");
        // An empty expected text means that the path has no user name to replace in the form
        // looked for.
        QTest::addColumn<QString>("expected");
        // The inputs use backslashes throughout, but the result is joined with the separator of
        // the system the test runs on, so the expected text has to take it from there.
        const char* sep = fs::path::preferred_separator == '\\' ? "\\" : "/";
        // Just the last part of the profile path counts: "/somewhere/new" puts "new" in place of
        // "old", while the drive and the rest stay. With "/" as separator the result is
        // "C:/Users/new/Downloads/x".
        QTest::newRow("drive, Users, old name")
            << "C:\\Users\\old\\Downloads\\x"
            << "/somewhere/new" << QString("C:%1Users%1new%1Downloads%1x").arg(sep);
        // The match ignores case but the folder keeps its spelling, so "USERS" is not rewritten.
        // The trailing backslash leaves no empty part behind.
        QTest::newRow("any case of users") << "D:\\USERS\\old\\"
                                           << "/p/me" << QString("D:%1USERS%1me").arg(sep);
        QTest::newRow("Users alone has no user name") << "C:\\Users\\"
                                                      << "/p/me"
                                                      << "";
        QTest::newRow("forward slashes are not the Windows form") << "C:/Users/old/x"
                                                                  << "/p/me"
                                                                  << "";
    }
    void profile_remap() {
        QFETCH(QString, text);
        QFETCH(QString, profile);
        QFETCH(QString, expected);
        QCOMPARE(
            QString::fromStdString(remap_user_profile(text.toStdString(), profile.toStdString())),
            expected);
    }

    // _ensure_save_path() answers with an empty string when the folder is usable and with the
    // reason as text when it is not. On success it may have changed the setting, so both the value
    // in memory and the one on disk are checked.
    void ensure_save_path_repairs_the_configuration() {
        // A folder that moved is stored in its repaired form.
        fs::create_directories(fs::path(home()) / "Docs" / "dl");
        paths.set_documents_location(home() + "/Docs");
        config.set({"save_path"}, "/old/Documents/dl");
        QCOMPARE(paths._ensure_save_path(), std::string());
        QCOMPARE(paths.configured_save_path(), home() + "/Docs/dl");
        std::string text;
        // Reads the configuration back from disk: a repair held in memory alone would be lost with
        // the process and have to be made again at the next start.
        QVERIFY(read_file(config_path(), text));
        QVERIFY(text.find(home() + "/Docs/dl") != std::string::npos);

        // None at all: the fallback, created.
        config.set({"save_path"}, "");
        QCOMPARE(paths._ensure_save_path(), std::string());
        QCOMPARE(paths.configured_save_path(), paths._default_save_path());
        QVERIFY(path_is_dir(paths._default_save_path()));
    }

    // A folder that is not there is the user's setting all the same: it is kept, said, and
    // not made anew (on a drive that is not mounted that would be the system disk).
    void unavailable_save_folder_is_kept_and_said_data() {
        QTest::addColumn<QString>("below");  // relative to the home folder
        QTest::addColumn<bool>("regular_file");
        QTest::addColumn<QString>("reason");
        QTest::newRow("below a regular file") << "notes.txt" << true << "Not a directory";
        QTest::newRow("drive not mounted") << "media/usb" << false << "No such file or directory";
    }
    void unavailable_save_folder_is_kept_and_said() {
        QFETCH(QString, below);
        QFETCH(bool, regular_file);
        QFETCH(QString, reason);
        const fs::path base = fs::path(home()) / below.toStdString();
        // Neither place is cleared by init(), and each row needs its own kind of entry: notes.txt
        // a regular file, media/usb an empty folder.
        fs::remove_all(fs::path(home()) / "media");
        fs::remove(fs::path(home()) / "notes.txt");
        if (regular_file)
            write_file(base, 4);
        else
            fs::create_directories(base);  // the empty mount point
        // The chosen folder is one level below `base` and is not created. Below the regular file
        // it could not be made at all; below the empty mount point it could, and that is the case
        // where a plain create_directories would quietly fill the wrong disk.
        const std::string chosen = utf8_of(base / "Torrents");
        config.set({"save_path"}, chosen);
        // Saved beforehand so that the file already holds the user's choice; the check at the end
        // then shows that the failed call left it there.
        QCOMPARE(save_config(config), std::string());

        // The reason is the system's own error text, which differs between the rows: a parent that
        // is a file against a folder that does not exist.
        QCOMPARE(QString::fromStdString(paths._ensure_save_path()), reason);
        QCOMPARE(paths.configured_save_path(), chosen);
        QVERIFY(!fs::exists(chosen));
        // Falling back silently would also lose the user's choice, so the default folder must not
        // appear. init() removed Documents, so its absence here means that this call did not make
        // it.
        QVERIFY(!fs::exists(paths._default_save_path()));
        std::string text;
        QVERIFY(read_file(config_path(), text));
        QVERIFY(text.find(chosen) != std::string::npos);
    }
};

// Covers the search for data that is already on disk: first the candidate folders as they stand,
// then a walk through their subfolders, with a sample of piece hashes to tell the torrent's data
// from files that merely look like it.
class ExistingDataTest : public QObject {
    Q_OBJECT

    Config config{Json::object()};
    SavePaths paths{config};

    // Shortens the call for the cases below. An empty `torrent` is passed on as no torrent, which
    // is not the same as a path that cannot be read.
    std::optional<std::string> find(const std::vector<FileEntry>& files,
                                    const std::optional<std::string>& preferred,
                                    const std::string& torrent = {}, DataSearchLimits limits = {}) {
        return find_existing_data_path(
            paths, files, preferred,
            torrent.empty() ? std::nullopt : std::optional<std::string>(torrent), limits);
    }

private slots:
    void init() {
        config.replace(Json::object());
        // No case creates this folder, so the configured save folder adds no data of its own and a
        // hit must come from the folder given to find() or from one of the other candidates.
        config.set({"save_path"}, home() + "/nowhere");
        fs::remove_all(fs::path(home()) / "Downloads");
        fs::remove_all(fs::path(home()) / "Documents");
    }

    void first_pass_data() {
        QTest::addColumn<QStringList>("on_disk");  // "path:size" below the chosen folder
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("in_downloads");
        QTest::addColumn<char>("fill");  // the torrent's own bytes are 'x'
        // The torrent: Root/a.bin (100 bytes), Root/sub/b.bin (0 = any size).
        QTest::newRow("as listed")
            << QStringList{"Root/a.bin:100", "Root/sub/b.bin:7"} << true << false << 'x';
        // The files lie right in the folder, without "Root". The folder itself is still the
        // expected answer, the same as in the row above.
        QTest::newRow("root folder left out")
            << QStringList{"a.bin:100", "sub/b.bin:3"} << true << false << 'x';
        QTest::newRow("one file missing") << QStringList{"Root/a.bin:100"} << false << false << 'x';
        // 99 bytes against the 100 listed for a.bin. One wrong size is enough to refuse the
        // folder, although b.bin would pass.
        QTest::newRow("one size differs")
            << QStringList{"Root/a.bin:99", "Root/sub/b.bin:1"} << false << false << 'x';
        QTest::newRow("found in Downloads when the chosen folder lacks it")
            << QStringList{"Root/a.bin:100", "Root/sub/b.bin:1"} << true << true << 'x';
        // A user's own files of the same names and sizes must never be downloaded over.
        QTest::newRow("other content in Downloads is not the torrent's")
            << QStringList{"Root/a.bin:100", "Root/sub/b.bin:1"} << false << true << 'y';
        // The same bytes as in the row before, and yet accepted: a folder the user picked is taken
        // by names and sizes, while one that the search came upon by itself must also match in
        // content.
        QTest::newRow("other content in the chosen folder is the user's choice")
            << QStringList{"Root/a.bin:100", "Root/sub/b.bin:1"} << true << false << 'y';
    }
    void first_pass() {
        QFETCH(QStringList, on_disk);
        QFETCH(bool, found);
        QFETCH(bool, in_downloads);
        QFETCH(char, fill);
        // Holds the torrent's true bytes and serves to build the .torrent. It is not a searched
        // folder: otherwise the rows that expect no result would find a complete copy here.
        fs::path origin = fresh("origin");
        write_file(origin / "Root" / "a.bin", 100);
        write_file(origin / "Root" / "sub" / "b.bin", 1);
        const std::string torrent = torrent_for(origin, {"Root/a.bin", "Root/sub/b.bin"});
        fs::path chosen = fresh("chosen");
        fs::path where = in_downloads ? fresh("Downloads") : chosen;
        // Each entry splits at the colon: "Root/a.bin:100" gives the path "Root/a.bin" and the
        // size 100.
        for (const QString& entry : on_disk)
            write_file(where / entry.section(':', 0, 0).toStdString(),
                       entry.section(':', 1).toULongLong(), fill);
        // Listed with size 0, b.bin passes with the 7, 3 or 1 bytes that the rows write, whereas
        // a.bin must have exactly 100.
        std::vector<FileEntry> files = {{0, "Root/a.bin", 100}, {1, "Root/sub/b.bin", 0}};
        // The chosen folder is passed in every row, also when the data lies in Downloads; it is
        // then empty, and the search has to go on past it.
        std::optional<std::string> result = find(files, utf8_of(chosen), torrent);
        QCOMPARE(result.has_value(), found);
        if (found)
            QCOMPARE(*result, utf8_of(where));
    }

    void single_file_walk_data() {
        QTest::addColumn<QString>("rel");  // where the file lies below Downloads
        QTest::addColumn<QString>("torrent_path");
        QTest::addColumn<QString>("expected");  // below Downloads; "-" for none
        // The answer is the folder the torrent would be saved to, not the file. Here the torrent
        // adds nothing but the file name, so that is the file's own folder.
        QTest::newRow("four levels deep") << "1/2/3/4/movie.mkv"
                                          << "movie.mkv"
                                          << "1/2/3/4";
        QTest::newRow("five levels deep is too deep") << "1/2/3/4/5/movie.mkv"
                                                      << "movie.mkv"
                                                      << "-";
        // The torrent brings "Pack/" itself, so the save folder is the one above it. Answering
        // "x/Pack" would make the torrent look for x/Pack/Pack/movie.mkv.
        QTest::newRow("inner folder cut off") << "x/Pack/movie.mkv"
                                              << "Pack/movie.mkv"
                                              << "x";
        // The walk finds these, but the torrent would not use the file it found there (it
        // would write "x/Pack/movie.mkv", or "x/MyPack/Pack/movie.mkv"), so they do not count.
        QTest::newRow("inner folder in another case") << "x/PACK/movie.mkv"
                                                      << "Pack/movie.mkv"
#ifdef _WIN32
                                                      << "x";
#else
                                                      << "-";
#endif
        // "MyPack/movie.mkv" ends with the text "Pack/movie.mkv", so a plain comparison of endings
        // would accept it. Folder names have to match as whole parts.
        QTest::newRow("name only as part of a folder name is no inner folder")
            << "x/MyPack/movie.mkv"
            << "Pack/movie.mkv"
            << "-";
        // The folder name "mine" matters: single_file_walk() fills files below it with 'y', while
        // the torrent is made from 'x'.
        QTest::newRow("same name and size, other content") << "mine/movie.mkv"
                                                           << "movie.mkv"
                                                           << "-";
    }
    void single_file_walk() {
        QFETCH(QString, rel);
        QFETCH(QString, torrent_path);
        QFETCH(QString, expected);
        fs::path origin = fresh("origin");
        // 42 bytes of 'x', the same size as the file placed in Downloads, so that size alone does
        // not settle the rows.
        write_file(origin / torrent_path.toStdString(), 42);
        const std::string torrent = torrent_for(origin, {torrent_path});
        fs::path downloads = fresh("Downloads");
        write_file(downloads / rel.toStdString(), 42, rel.startsWith("mine") ? 'y' : 'x');
        // A same-named file of another size elsewhere must not count.
        write_file(downloads / "0" / "movie.mkv", 41);
        std::optional<std::string> result =
            find({{0, torrent_path.toStdString(), 42}}, utf8_of(fresh("chosen")), torrent);
        if (expected == "-")
            QVERIFY(!result);
        else
            QCOMPARE(QString::fromStdString(result.value_or("<none>")),
                     QString::fromStdString(utf8_of(downloads / expected.toStdString())));
    }

    void walk_stops_after_the_directory_limit() {
        // The chosen folder holds more than 4000 directories; the walk gives up before it
        // reaches Downloads, which holds the file.
        fs::path chosen = fresh("crowded");
        // Grouped by hundreds: i / 100 runs from 0 to 40, which makes 41 group folders and 4001
        // below them, 4042 in all.
        for (int i = 0; i < 4001; ++i)
            fs::create_directories(chosen / std::to_string(i / 100) / std::to_string(i));
        fs::path downloads = fresh("Downloads");
        write_file(downloads / "deep" / "song.mp3", 5);
        // Made from the very file in Downloads, so its content matches and the directory limit
        // alone can explain why the first search finds nothing.
        const std::string torrent = torrent_for(downloads / "deep", {"song.mp3"});
        std::vector<FileEntry> files = {{0, "song.mp3", 5}};
        QVERIFY(!find(files, utf8_of(chosen), torrent));
        // With fewer directories in the way it is found.
        fs::remove_all(chosen / "0");
        // Each group removed takes 101 directories with it, so 4042 - 202 = 3840 are left, below
        // the limit, and the walk gets as far as Downloads.
        fs::remove_all(chosen / "1");
        QCOMPARE(find(files, utf8_of(chosen), torrent).value_or(""), utf8_of(downloads / "deep"));
    }

    // The preferred folder, the configured one and the folder of the .torrent are all the same
    // here. Listing it more than once would repeat the search and use up the directory limit on
    // folders already seen.
    void candidates_are_searched_once() {
        fs::path chosen = fresh("same");
        config.set({"save_path"}, utf8_of(chosen));
        std::vector<std::string> list =
            existing_data_candidates(paths, utf8_of(chosen), utf8_of(chosen / "x.torrent"));
        QCOMPARE(std::count(list.begin(), list.end(), utf8_of(chosen)), 1);
        // The order is a priority: the user's folder comes first, then the default, and general
        // folders such as Music last. It also decides which folders are reached before the walk
        // gives up.
        QCOMPARE(list.front(), utf8_of(chosen));
        QCOMPARE(list[1], paths._default_save_path());
        QCOMPARE(list.back(), home() + "/Music");
    }

    // Any folder holds "all" of an empty list, so without a special case the first one would count
    // as a find.
    void no_files_no_search() {
        QVERIFY(!find({}, home()));
    }

    void piece_check_reads_only_sound_torrents_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Closes the info dictionary that the rows open. It carries one 20-byte hash and a piece
        // length of 16384, which fits a torrent of 10 bytes: one piece, one hash.
        const QByteArray info_tail = "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae";
        QTest::newRow("sound") << QByteArray("d4:infod6:lengthi10e4:name1:x" + info_tail + "e");
        QTest::newRow("not bencoded") << QByteArray("hello");
        QTest::newRow("cut short") << QByteArray("d4:infod6:lengthi10e4:name1:x12:piece");
        // The brackets are balanced, so the depth is what this row is about: a parser that
        // recurses without a limit could run out of stack here and crash instead of refusing.
        QTest::newRow("nested far too deep")
            << QByteArray("d4:info") + QByteArray(200000, 'l') + QByteArray(200000, 'e') + "e";
        QTest::newRow("no piece hashes (v2 only)")
            << QByteArray("d4:infod6:lengthi10e4:name1:x12:piece lengthi16384eee");
        // 99999 bytes in pieces of 16384 make 7 pieces, which need 140 bytes of hashes; the tail
        // has 20.
        QTest::newRow("piece count does not fit the size")
            << QByteArray("d4:infod6:lengthi99999e4:name1:x" + info_tail + "e");
        // Size and hash fit each other, so the path ".." followed by "x" is the one reason to
        // refuse. Checking pieces would otherwise read a file outside the torrent's folder.
        QTest::newRow("a path that climbs out") << QByteArray(
            "d4:infod5:filesld6:lengthi10e4:pathl2:..1:xeee4:name1:r" + info_tail + "e");
    }
    void piece_check_reads_only_sound_torrents() {
        QFETCH(QByteArray, bytes);
        const std::string file = home() + "/piece_check.torrent";
        QFile out(QString::fromStdString(file));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        // Closing writes out what QFile still buffers; read() opens the file by its path and would
        // otherwise see a part of it or nothing.
        out.close();
        // The row name decides the expectation: "sound" has to be read, and a row under any other
        // name has to be refused.
        QCOMPARE(TorrentPieces::read(file).has_value(),
                 QByteArray(QTest::currentDataTag()) == "sound");
    }

    void piece_check_samples_a_bounded_spread() {
        // 100 files of 20 KiB in 16 KiB pieces: more first and last pieces than the cap.
        fs::path origin = fresh("many");
        QStringList names;
        for (int i = 0; i < 100; ++i) {
            write_file(origin / "M" / (std::to_string(i) + ".bin"), 20 * 1024);
            names << QString("M/%1.bin").arg(i);
        }
        std::optional<TorrentPieces> pieces = TorrentPieces::read(torrent_for(origin, names));
        QVERIFY(pieces);
        const std::vector<int> sample = pieces->sample();
        QCOMPARE(int(sample.size()), TorrentPieces::kMaxSampledPieces);
        // The torrent's first and last piece stand at the head of the sample, so cutting it down
        // to the cap does not drop them.
        QCOMPARE(sample[0], 0);
        QCOMPARE(sample[1], pieces->piece_count() - 1);
        // The argument is the folder that holds "M", the same folder a search would return, and
        // not "M" itself.
        QVERIFY(pieces->sample_matches(utf8_of(origin)));
        write_file(origin / "M" / "0.bin", 20 * 1024, 'y');  // its first piece is sampled
        QVERIFY(!pieces->sample_matches(utf8_of(origin)));
    }
};

// Lookups and deletion for known torrents, over a real database and session file.
class TorrentFilesTest : public QObject {
    Q_OBJECT

    Config config{Json::object()};
    SavePaths paths{config};
    testing::TestCore core;
    // Held by pointer so that init() can build all four anew for each case over an emptied
    // database folder.
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionKeeper> keeper;
    std::unique_ptr<ExistingData> existing;
    UserChoices choices;
    // One hash serves all cases. Entries do not carry over, because init() starts with an empty
    // session file and database.
    const std::string hash = testing::hash_for("files");

    // Enters the torrent by magnet link alone, so there is no saved .torrent whose pieces could be
    // compared with files on disk.
    void remember_at(const fs::path& folder) {
        keeper->_remember_torrent(hash, {}, "magnet:?xt=urn:btih:" + hash, utf8_of(folder));
    }
    // A torrent entry whose saved .torrent describes `paths` as they now lie below `data`.
    void remember_torrent_at(const fs::path& folder, const fs::path& data,
                             const QStringList& paths) {
        // `folder` is where the entry says the data is, `data` where it really lies. Passing two
        // different places is how a case plays data that was moved behind the program's back.
        keeper->_remember_torrent(hash, torrent_for(data, paths), {}, utf8_of(folder));
    }

private slots:
    void init() {
        config.replace(Json::object());
        config.set({"save_path"}, home() + "/nowhere");
        fs::remove_all(fs::path(home()) / "db");
        storage = std::make_unique<Storage>(fs::path(home()) / "db" / "app.db");
        store = std::make_unique<SessionStore>(fs::path(home()) / "db" / "session.json",
                                               fs::path(home()) / "db" / "torrents");
        // The order follows the arguments: the keeper needs the store and the database, and the
        // lookup needs the keeper.
        keeper = std::make_unique<SessionKeeper>(core, *store, *storage, paths, choices);
        existing = std::make_unique<ExistingData>(paths, core, *storage, *keeper);
        core.files.clear();
        fs::remove_all(fs::path(home()) / "Downloads");
    }

    void primary_file_is_the_largest_first_of_equals() {
        // 9 bytes is the largest size and occurs twice; T/b wins over T/c because it is listed
        // first.
        core.files[hash] = {{0, "T/a", 5}, {1, "T/b", 9}, {2, "T/c", 9}};
        QCOMPARE(existing->_pick_primary_file(hash).value_or(""), std::string("T/b"));
        QVERIFY(!existing->_pick_primary_file("0000"));  // no metadata
    }

    void moved_data_is_found_and_recorded() {
        // Left empty on purpose: the entry points here, nothing is found, and the lookup has to
        // search and come upon Downloads.
        fs::path old_place = fresh("old_place");
        fs::path downloads = fresh("Downloads");
        write_file(downloads / "T" / "a.bin", 10);
        write_file(downloads / "T" / "b.bin", 20);
        remember_torrent_at(old_place, downloads, {"T/a.bin", "T/b.bin"});
        core.files[hash] = {{0, "T/a.bin", 10}, {1, "T/b.bin", 20}};

        std::string resolved = existing->_resolve_file_path("T/b.bin", hash).value_or("");
        QCOMPARE(resolved, utf8_of(downloads / "T" / "b.bin"));
        // The new folder has to reach the database, the keeper's entry and the session file alike.
        // If one kept the old place, later lookups would depend on which of them is asked.
        QCOMPARE(storage->get_torrent_path(hash).value_or(""), utf8_of(downloads));
        QCOMPARE(keeper->entry_save_path(hash), utf8_of(downloads));
        QCOMPARE(entry_text(store->load()[hash], "save_path"), utf8_of(downloads));

        // Unresolvable: the path below the recorded folder comes back although it is missing.
        QCOMPARE(existing->_resolve_file_path("T/none.bin", hash).value_or(""),
                 utf8_of(downloads / "T" / "none.bin"));
        // An empty name would otherwise resolve to the folder itself. An absolute path comes back
        // as it is, whatever folder is recorded and although it does not exist.
        QVERIFY(!existing->_resolve_file_path("", hash));
        QCOMPARE(existing->_resolve_file_path("/abs/file", hash).value_or(""),
                 std::string("/abs/file"));
    }

    void files_present_where_they_lie_or_where_they_moved() {
        fs::path old_place = fresh("old_place");
        fs::path downloads = fresh("Downloads");
        write_file(old_place / "T" / "a.bin", 10);
        remember_torrent_at(old_place, old_place, {"T/a.bin"});
        core.files[hash] = {{0, "T/a.bin", 10}, {1, "T/b.bin", 20}};
        // The empty name is passed over and does not count as a missing file.
        QVERIFY(existing->_files_present(hash, {"T/a.bin", ""}));
        // One missing file is enough for "no". Downloads is still empty, so the search that could
        // put this right finds nothing either.
        QVERIFY(!existing->_files_present(hash, {"T/a.bin", "T/b.bin"}));

        // Moved as a whole: the search finds the folder and records it.
        write_file(downloads / "T" / "a.bin", 10);
        write_file(downloads / "T" / "b.bin", 20);
        // With the old copy gone the recorded folder no longer answers, and the search has to find
        // the complete set in Downloads.
        fs::remove_all(old_place / "T");
        QVERIFY(existing->_files_present(hash, {"T/a.bin", "T/b.bin"}));
        QCOMPARE(keeper->entry_save_path(hash), utf8_of(downloads));
        QVERIFY(!existing->_files_present(hash, {"/nowhere/abs"}));
    }

    void deletion_touches_only_the_torrents_files() {
        fs::path base = fresh("dl");
        fs::path outside = fresh("outside");
        // The recorded folder marks the limit for deletion: the cases below place files inside it,
        // beside it and behind links that lead out of it.
        remember_at(base);
        write_file(base / "T" / "inner" / "only.bin", 3);  // two folders deep
        write_file(base / "T" / "keep.txt", 1);            // not the torrent's
        write_file(base / "single.bin", 2);                // a file right in the folder
        write_file(outside / "victim.txt", 1);
        write_file(base / "T2" / "victim2.txt", 1);
        fs::create_directories(base / "link_parent");
        fs::create_directory_symlink(outside, base / "link_parent" / "out");
        write_file(outside / "linked.bin", 4);
        fs::create_symlink(outside / "linked.bin", base / "T" / "linked.bin");

        // Entries 0 and 1 are plain files to delete. The others must remove nothing: 2 climbs out
        // to a file that exists, 3 is absolute, 4 stays below the base but passes through "..", 5
        // goes through a linked folder, 6 is missing, and 7 is a link itself.
        std::vector<FileEntry> files = {
            {0, "T/inner/only.bin", 3},      {1, "single.bin", 2},
            {2, "../outside/victim.txt", 1}, {3, utf8_of(outside / "victim.txt"), 1},
            {4, "T/../T2/victim2.txt", 1},   {5, "link_parent/out/victim.txt", 1},
            {6, "T/missing.bin", 1},         {7, "T/linked.bin", 4}};
        TorrentDataRemoval removal(core, *existing);
        // True although entries 2 to 7 removed nothing: refused and missing files do not turn the
        // deletion of the others into a failure.
        QVERIFY(removal._delete_torrent_data(hash, files));

        QVERIFY(!fs::exists(base / "T" / "inner" / "only.bin"));
        QVERIFY(!fs::exists(base / "T" / "inner"));    // emptied folder that held a file
        QVERIFY(fs::exists(base / "T" / "keep.txt"));  // other content stays
        QVERIFY(!fs::exists(base / "single.bin"));
        QVERIFY(fs::is_directory(base));  // the download folder itself stays
        QVERIFY(fs::exists(outside / "victim.txt"));
        QVERIFY(fs::exists(base / "T2" / "victim2.txt"));
        // Links are neither followed nor deleted.
        QCOMPARE(fs::file_size(outside / "linked.bin"), std::uintmax_t(4));
        QVERIFY(fs::is_symlink(base / "T" / "linked.bin"));
        QVERIFY(fs::is_symlink(base / "link_parent" / "out"));

        // The two-deep case alone: the torrent's own folders go once emptied, the download
        // folder stays.
        write_file(base / "U" / "in" / "f.bin", 1);
        write_file(base / ("." + hash + ".parts"), 1);
        // f.bin goes first, then "in" and "U" as each becomes empty, and the climb ends at the
        // recorded folder. The .parts file named after the hash is not in the list, yet it goes
        // too.
        QVERIFY(removal._delete_torrent_data(hash, std::vector<FileEntry>{{0, "U/in/f.bin", 1}}));
        QVERIFY(!fs::exists(base / "U"));
        QVERIFY(!fs::exists(base / ("." + hash + ".parts")));
        QVERIFY(fs::is_directory(base));
    }

    void deletion_without_files_does_nothing() {
        TorrentDataRemoval removal(core, *existing);
        // Without a list the files come from the engine, which has none for this hash since init()
        // cleared them. A failing query has to end the same way, with nothing deleted.
        QVERIFY(!removal._delete_torrent_data(hash));  // magnet without metadata
        core.failing.insert("get_files");
        QVERIFY(!removal._delete_torrent_data(hash));
        // `core` lives on through the following cases, which would otherwise inherit the failing
        // call.
        core.failing.clear();
    }

    void state_changes_keep_sets_and_entry_in_step() {
        remember_at(fresh("dl"));
        QueueMarks queue;
        queue.mark(hash);
        RemovedRows removed;
        TorrentActions actions(core, *keeper, *existing, choices, queue, removed);
        // Makes the engine refuse to stop. The user's wish still holds: the engine is paused
        // instead, while the choices and the stored entry say "stopped".
        core.failing.insert("stop_torrent");
        actions.stop(hash);  // falls back to pause
        QCOMPARE(core.count("pause_torrent"), 1);
        QVERIFY(choices.stopped(hash) && !queue.marked(hash));
        QVERIFY(entry_flag(store->load()[hash], "stopped"));
        core.failing.clear();
        actions.pause(hash);  // a stopped torrent that is paused moves to the paused set
        QVERIFY(choices.paused(hash));
        // Loaded again from the session file. The two flags exclude each other, so pausing has to
        // clear "stopped" in the same step that sets "paused".
        Json e = store->load()[hash];
        QVERIFY(entry_flag(e, "paused") && !entry_flag(e, "stopped"));
        actions.start(hash);
        QVERIFY(!choices.held(hash));
        QVERIFY(!entry_flag(store->load()[hash], "paused"));

        // Remove + Files of a magnet without metadata: nothing deleted, still removed.
        actions.remove_with_files(hash, 100.0);
        // Having no files to delete must not keep the torrent: the engine is told to remove it
        // once, and its entry leaves both the keeper and the session file.
        QCOMPARE(core.hashes_of("remove_torrent"), std::vector<std::string>{hash});
        // The row is marked as removed until 104.0, four past the 100.0 passed in as the current
        // time.
        QCOMPARE(removed.until(hash), std::optional<double>(104.0));
        QVERIFY(!keeper->has_entry(hash));
        QVERIFY(!store->load().contains(hash));
    }

    void open_folder_follows_data_that_moved() {
        fs::path old_place = fresh("old_place");
        fs::path downloads = fresh("Downloads");
        write_file(downloads / "T" / "big.bin", 20);
        write_file(downloads / "T" / "small.bin", 2);
        remember_torrent_at(old_place, downloads, {"T/small.bin", "T/big.bin"});
        core.files[hash] = {{0, "T/small.bin", 2}, {1, "T/big.bin", 20}};
        std::vector<std::string> opened;
        // Takes the place of the desktop for this case, so no window opens and each target is
        // recorded. It is declared after `opened`, which it refers to, and is therefore destroyed
        // before it.
        ScopedDesktopOpener opener([&](DesktopAction, const std::string& target) {
            opened.push_back(target);
            return true;
        });
        QueueMarks queue;
        RemovedRows removed;
        TorrentActions actions(core, *keeper, *existing, choices, queue, removed);
        QCOMPARE(actions._open_torrent_folder(hash), TorrentActions::OpenResult::opened);
        // The folder comes from the largest file: T/big.bin with 20 bytes beats T/small.bin with
        // 2, and its parent is opened.
        QCOMPARE(opened, std::vector<std::string>{utf8_of(downloads / "T")});
        QCOMPARE(keeper->entry_save_path(hash), utf8_of(downloads));
        QCOMPARE(actions._open_torrent_file(hash), TorrentActions::OpenResult::opened);
        QCOMPARE(opened.back(), utf8_of(downloads / "T" / "big.bin"));
        fs::remove_all(downloads / "T");
        // The opener reports success for any target, so this failure comes from the file being
        // gone. A torrent without a file list gets metadata_missing instead, so the two causes can
        // be told apart.
        QCOMPARE(actions._open_torrent_file(hash), TorrentActions::OpenResult::open_failed);
        QCOMPARE(actions._open_torrent_file("0000"), TorrentActions::OpenResult::metadata_missing);
    }

    void safe_relative_paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "a/b.bin" << true;
        // Two dots count as a step up when they are a whole part of the path; inside a name such
        // as "..b" or "c..d" they are harmless.
        QTest::newRow("dots in names") << "a/..b/c..d" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        // Windows forms are refused on every system, although elsewhere a backslash is an ordinary
        // character: names in a torrent do not depend on the system it was made on.
        QTest::newRow("backslash root") << "\\windows\\x" << false;
        QTest::newRow("drive") << "C:\\x" << false;
        // Down into "a", then up twice, ends one level above the start. The next row spells the
        // same climb with backslashes.
        QTest::newRow("climbs out") << "a/../../b" << false;
        QTest::newRow("climbs out with backslashes") << "a\\..\\..\\b" << false;
    }
    void safe_relative_paths() {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_relative_path(path.toStdString()), safe);
    }
};

int main(int argc, char** argv) {
    // Has to come first: the application object and the test classes after it could otherwise look
    // up paths in the real home, where the cases delete Documents and Downloads.
    talvoro::testing::isolate_home();
    QCoreApplication app(argc, argv);
    // Results are combined with |=, so a failure in one class is kept while the later ones still
    // run, and the status is 0 only if all three pass. Each class lives in a block of its own, so
    // it is destroyed before the next is built.
    int status = 0;
    {
        SavePathsTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        ExistingDataTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TorrentFilesTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "test_save_paths.moc"
