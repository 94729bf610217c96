// Text files that other programs share with us (odbc.ini, odbcinst.ini, the
// settings file): every change is one read-modify-write under an exclusive
// lock, and the file is replaced whole, so that two writers never lose each
// other's changes and a reader never sees half a file.
//
// The lock is an flock(2) on the file itself. A writer replaces the file by
// renaming a new one over it, so after taking the lock a writer checks that
// the path still names the file it locked, and locks the new one when not.
// Writers of other programs that take no lock are not kept out, but they
// never see a half-written file either.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Changes the file at `path` in one locked step: `edit` receives the file's
// bytes as read under the lock (empty for a missing file) and changes them in
// place, or returns false with the reason to leave the file as it is. Only a
// change is written: a new file in the same folder, synced, then renamed over
// the old one, with the old file's mode, owner, group and extended attributes
// (its POSIX ACL among them); a path that is a
// symbolic link is followed, and its target is replaced. A missing file is
// created with `newFileMode` (less the umask).
//
// A program that writes the file without the lock may change it meanwhile:
// the change is written only when the file, after the new one is written and
// synced and right before it is renamed, still holds exactly the bytes the
// edit was given, whole (unchanged for a while since they were read, and open
// for writing by no other process); else the file is read and `edit` called
// again (so it may run several times, each time on the file as it then is),
// and after a few tries the change is refused. A refusal of `edit`, or an
// edit that changes nothing, is taken only on bytes so confirmed whole.
//
// What another program writes into the old file in the instant of the rename
// (it opened it just before), and what it writes into the new one from a read
// of the old, is taken up once that program let go of the file: the changes
// of every writer are merged by INI sections and keys (mergeIniChanges), the
// merge put in place of the file, and that new file checked the same way.
// Two writers setting one key two ways keep the later writer's value; when
// that drops a change of ours, or another program keeps writing the file we
// replaced, the call fails naming the keys, with the other changes written.
// In unixODBC's files (namesIgnoreCase), whose other writer odbcinst reads
// them and writes them in place as late as a loaded machine lets it, the
// call succeeds only when, once a settle time (300 ms) after its last rename
// is over, the file holds every change of ours; a write made meanwhile from
// the text before ours is merged in the same way, until a deadline. The new file is
// locked as it is put in place, so writers of ours wait for that.
//
// There, from the last look at the file before the rename until the change
// stands, a process that opens the file to write it waits in its open (a
// read lease, held by a child process, where the kernel grants one: to the
// file's owner or root): one that came before the rename is let in and the
// change made again on what it wrote; one that came in the instant of the
// rename is let in with the old file put back at the path (the two names are
// exchanged, and exchanged back), so that its change is never missing from
// the path once it is done; one that comes later is let in and merged the
// moment it let go. Without a lease, late writes are looked for as above.
// unixODBC's odbcinst takes no lock of any kind to join.
//
// The new file goes in by exchanging names with the file the change was made
// on: a program that renamed a finished file of its own into place after the
// last look (sed -i, an editor) has it back at the path, and the change is
// made again on it; a path given a new file during the call is followed (its
// file locked and read). A program that holds the old file open to append to
// it (`exec 3>>odbc.ini`) is waited for as a rewriter is, or the call is
// refused naming it: what it appends is never left in a file with no name. A
// text that ends without a line end after a whole key or section is a
// finished text; only one that ends inside a key's name or a section header
// (or is empty, or cut at a block's end) is half of a rewrite.
//
// The file is never written over in place: it is either the old or the new
// content after any failure, a full disk or a kill. Where the rename cannot
// keep what others rely on (the file has other hard links, its folder takes
// no new file, its owner or an extended attribute cannot be kept), or the process's file size limit
// is below the new size, nothing is written and `why` says so and what to
// do. New files left in the folder by a writer that was killed are removed
// (those no writer holds and that were not written for a few seconds).
// True when the edit succeeded and its result is on disk; else false with
// `why` naming the file and the reason. `namesIgnoreCase` says how the file's
// readers compare section and key names (as IniText takes it).
//
// Before a merge is put in place it is checked: every section and key that
// no writer removed is in it, what one removed stays removed unless another
// changed it, and `acceptMerge` (when given) takes it: it receives what our
// change was made on, what it wrote, and the merge, and returns false with
// the reason to leave the file as it is and fail. A writer's text that is
// empty or cut (half of its rewrite) is never merged: it is waited for, and
// the call fails when it stays so.
using SharedMergeCheck =
    std::function<bool(const std::string& read, const std::string& ours, const std::string& merged, std::string& why)>;
bool editSharedTextFile(const std::string& path, const std::function<bool(std::string& bytes, std::string& why)>& edit,
                        std::string& why, mode_t newFileMode = 0666, bool namesIgnoreCase = true,
                        const SharedMergeCheck& acceptMerge = SharedMergeCheck());

// Waits until the file at path is whole as editSharedTextFile takes it (the
// same bytes for a while since they were read, open for writing by no other
// process), so that what is read from it next is not half of another
// program's rewrite. True when so (or the file is missing); false when it
// kept changing for about ten seconds. `bytes`, when given, receives what
// was confirmed whole (empty for a missing file).
bool sharedTextFileWhole(const std::string& path, std::string* bytes = nullptr);

// A hold of the lock editSharedTextFile takes, for a change that another
// library makes to the file (unixODBC's driver registration): writers of ours
// wait for it, and it waits for them.
class SharedFileLock
{
  public:
    // Waits for the lock of the file at path (its symbolic links followed),
    // creating a missing file with newFileMode (less the umask).
    explicit SharedFileLock(const std::string& path, mode_t newFileMode = 0644);
    ~SharedFileLock();
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Why the lock is not held.
    const std::string& why() const { return why_; }

  private:
    int fd_ = -1;
    std::string why_;
};

// The final target of a path that may be a chain of symbolic links (the path
// itself when it is none). Relative link texts are taken from the link's own
// folder. Empty when the chain is too long.
std::string sharedFileTarget(const std::string& path);

// An INI text edited in place: every line the edit does not name keeps its
// bytes (comments, blank lines, other sections, unknown keys, order and line
// ends). Lines are classified as the readers of these files read them:
// leading blanks are skipped; "[" starts a section whose name is the text up
// to "]" without surrounding blanks; ";" or "#" starts a comment; any other
// line is a key, up to the first "=", with the value after it, both without
// surrounding blanks. Keys before the first section belong to the root
// section, named "".
class IniText
{
  public:
    // namesIgnoreCase: section and key names compare without regard to
    // ASCII case (unixODBC's files); else exactly (the settings file).
    IniText(std::string bytes, bool namesIgnoreCase);

    const std::string& bytes() const { return bytes_; }

    bool hasSection(const std::string& section) const;
    // The sections' names in file order (a repeated name once).
    std::vector<std::string> sectionNames() const;
    // Whether the first section of the name holds a key line.
    bool hasKeys(const std::string& section) const;
    // The value of the first such key in the first such section.
    std::optional<std::string> value(const std::string& section, const std::string& key) const;

    // Sets the key's value. An existing line keeps its key's spelling and
    // everything up to the value; a missing key is added after the last key of
    // the section; a missing section is added at the end of the text. Nothing
    // changes when the key already holds the value.
    void set(const std::string& section, const std::string& key, const std::string& value);
    // Whether a new section is set off by a blank line (the default).
    void setBlankLineBeforeNewSection(bool blank) { blankBeforeSection_ = blank; }
    // Whether a ";" or "#" after a blank ends a key line's value and starts
    // its comment (the settings file), which then stays when the value is
    // set. Off by default: unixODBC reads such text as part of the value.
    void setInlineComments(bool on)
    {
        inlineComments_ = on;
        parse();
    }
    // Removes every section of the name with its lines; comment lines right
    // before the next section stay (they describe that one). True when one was there.
    bool removeSection(const std::string& section);

    // Sections of one name (unixODBC reads only the first, but a file may
    // hold several): how many there are, a key of the n-th (from 0), and the
    // removal of those `which` names by their number.
    size_t sectionCount(const std::string& section) const;
    std::optional<std::string> value(const std::string& section, const std::string& key, size_t occurrence) const;
    bool removeSectionIf(const std::string& section, const std::function<bool(size_t occurrence)>& which);
    // Removes the line of the key in the first section of the name. True when
    // it was there.
    bool removeKey(const std::string& section, const std::string& key);
    // The first key line of a section of the name that starts with a blank:
    // its number (from 1) and its text without the line end. unixODBC reads
    // such a line in some of its modes and skips it in others.
    std::optional<std::pair<size_t, std::string>> indentedKey(const std::string& section) const;

  private:
    enum class Kind { Blank, Comment, Section, Key };
    struct Line {
        size_t begin = 0, end = 0; // the line's bytes, its line end included
        Kind kind = Kind::Blank;
        std::string name;      // the section's or the key's name
        size_t valueBegin = 0; // Key: where the value starts (after "=" and blanks)
        size_t valueEnd = 0;   // Key: where the value ends (before trailing blanks and the line end)
        std::string section;   // the section the line belongs to
    };
    void parse();
    bool same(const std::string& a, const std::string& b) const;
    // The line index of the section's header, or -1 (root: -1 as well).
    long findSection(const std::string& section) const;
    long findKey(const std::string& section, const std::string& key) const;
    std::vector<long> sectionHeaders(const std::string& section) const;
    void removeSectionAt(size_t header);
    std::string lineEnd() const;

    std::string bytes_;
    bool ignoreCase_;
    bool blankBeforeSection_ = true;
    bool inlineComments_ = false;
    std::vector<Line> lines_;
};

// Why unixODBC would read no section of an odbc.ini or odbcinst.ini of these
// bytes (a byte-order mark, or a line before the first section header other
// than blanks and comments), or empty. Such a file is not changed: the change
// could not be read back, and the lines are the user's to mend.
std::string unixOdbcReadProblem(const std::string& bytes);

// The changes two writers made to an INI text, merged: `base` is the text
// both started from, `earlier` and `later` what each wrote, in the order they
// wrote. Sections and keys are matched by name (and occurrence, for repeated
// names, sections of a repeated name by what they hold; in unixODBC's files a
// section whose Driver a side changed is another section, which takes no
// change of the one it replaced); every section or key that a side added,
// changed or removed is so in the result, and the comment lines that describe a section or key go
// with it. Lines whose meaning no side changed keep the base's bytes (the
// blanks around "=", its line ends): a writer that only formats the file
// anew (unixODBC's odbcinst writes "key=value" and "\n") changes nothing. A
// key both sides changed two ways, or one removed and the other changed (a
// section alike), keeps the later writer's version and is listed in
// `conflicts`. Every line keeps its own line end, but a side whose line ends
// are of the other kind than the base's takes the base's; the result ends
// without a line end only when no version ended its last line.
struct IniMergeResult {
    std::string bytes;
    std::vector<std::string> conflicts; // "[Sales] SERVER: one writer set ..."
};
IniMergeResult mergeIniChanges(const std::string& base, const std::string& earlier, const std::string& later,
                               bool namesIgnoreCase);

// The sections and keys that `ours` changed from `base` (added, set, or
// removed) and `result` does not hold as ours has them: "[Sales] SERVER",
// "[Sales] (removed)". Empty when every change of ours is in `result`.
std::vector<std::string> iniChangesMissing(const std::string& base, const std::string& ours, const std::string& result,
                                           bool namesIgnoreCase);

// What a merge of `earlier` and `later` made on `base` lost or made up, as
// mergeIniChanges is to merge: a section or key that no writer changed not as
// the base has it, a change of one writer that the other left alone not as
// that writer made it, one changed two ways as neither writer made it, or
// one no version holds; keys go with their section where the writers
// disagree about the section itself. Empty when the result keeps every
// change. Sections of a repeated name are matched by what they hold, and in
// unixODBC's files a section of another Driver is another section.
std::string iniMergeLoss(const std::string& base, const std::string& earlier, const std::string& later,
                         const std::string& result, bool namesIgnoreCase);
