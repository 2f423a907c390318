#!/usr/bin/env python3
"""Power-cut check of glix-killer's write-back.

A kill leaves the kernel's cache behind, so a kill test cannot see a flush
that is missing or comes too late. This records the system calls of a
command (strace), replays them on a small model of a file system that keeps
apart what is on disk and what is only in the cache, and at every point of
the trace builds the states a power cut there may leave. In each it checks:

  - every level holds, whole, its bytes before the command or its new bytes;
  - a level that shows its new bytes has its backup: a record that names
    it, readable, and the replaced bytes, whole, under the copy's name in
    the backups folder or under the hidden name the record gives in the
    level's folder (what the next pass needs to finish the backup);
  - a restore's bytes are, whole, in the level or in the backups;
  - when the command prints a level's count, the level's new bytes are on
    disk (the state where nothing unflushed survives shows them).

The model's rules (what a power cut may keep):

  1. A file's bytes reach the disk with fsync or fdatasync of that file
     (or syncfs). Until then a power cut leaves them as last flushed, as
     written, or torn between the two (a torn file is neither version).
  2. The names of one folder (a file made, linked, removed, renamed in or
     out, two names exchanged) reach the disk in the order they changed:
     any first part of the unflushed changes may survive. An fsync of the
     folder makes them all durable.
  3. A rename between two folders is one change in each folder, and each
     reaches the disk with its own folder.
  4. Folders are independent of each other and of file contents.
  5. syncfs makes everything durable.

Usage: crash_states.py PROGRAM   (runs its own cases in a temporary folder;
exit status 0 when every state passes, 1 when one fails, 77 without strace)
"""

import copy
import os
import re
import shutil
import subprocess
import sys
import tempfile

# --------------------------------------------------------------------------
# strace output

STRACE_CALLS = (
    "open,openat,creat,linkat,link,renameat,renameat2,rename,unlinkat,unlink,"
    "mkdir,mkdirat,rmdir,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
    "fsync,fdatasync,syncfs,sync,close,dup,dup2,dup3,fcntl,copy_file_range,"
    "sendfile,lseek,fallocate"
)

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+|\?)(?:\s+(\S+))?.*$")


def split_args(text):
    """Splits strace's argument list at top-level commas."""
    args, depth, start, quoted, i = [], 0, 0, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 2
                continue
            if c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    tail = text[start:].strip()
    if tail:
        args.append(tail)
    return args


def unquote(arg):
    """The bytes of a string argument printed with -xx ("\\x61\\x62"...)."""
    arg = arg.strip()
    if arg.endswith("..."):
        raise ValueError("string cut short by strace: " + arg[:40])
    if not arg.startswith('"'):
        return None
    body = arg[1 : arg.rindex('"')]
    out = bytearray()
    i = 0
    while i < len(body):
        if body[i] == "\\" and body[i + 1] == "x":
            out.append(int(body[i + 2 : i + 4], 16))
            i += 4
        elif body[i] == "\\":
            out.append(ord({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(body[i + 1], body[i + 1])))
            i += 2
        else:
            out.append(ord(body[i]))
            i += 1
    return bytes(out)


def parse_trace(path):
    """The completed calls, in the order they finished: (pid, name, args, result, started)."""
    pending = {}
    calls = []
    with open(path, "r", encoding="latin-1") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            m = LINE.match(raw)
            if not m:
                continue
            pid, text = int(m.group(1)), m.group(2)
            if text.startswith("+++") or text.startswith("---"):
                continue
            if text.endswith("<unfinished ...>"):
                pending[pid] = (text[: -len("<unfinished ...>")].rstrip(), len(calls))
                continue
            started = len(calls)
            if text.startswith("<..."):
                head, at = pending.pop(pid, ("", len(calls)))
                text = head + text[text.index("resumed>") + len("resumed>") :]
                started = at
            m = CALL.match(text)
            if not m:
                continue
            name, args, result = m.group(1), split_args(m.group(2)), m.group(3)
            if result == "?":
                continue  # killed in the call
            calls.append((pid, name, args, int(result), started))
    return calls


# --------------------------------------------------------------------------
# The file system model


class Inode:
    def __init__(self, ident, is_dir, data=b""):
        self.ident = ident
        self.is_dir = is_dir
        self.data = bytearray(data)  # files: what the cache holds now
        self.disk = bytes(data)  # files: what is on disk
        self.entries = {}  # folders: name -> inode ident, as the cache has them
        self.disk_entries = {}  # folders: as on disk
        self.log = []  # folders: unflushed changes, in order (Change)

    def clean(self):
        return bytes(self.data) == self.disk


class Change:
    """One change of a folder's names: NAMES maps each name it sets to a
    file (None: removed). A rename between two folders is a change in each,
    tied together (PARTNER); FORCED: made durable by a flush elsewhere."""

    def __init__(self, names):
        self.names = names
        self.partner = None
        self.forced = False
        self.folder = None

    def apply(self, entries):
        for name, ident in self.names:
            if ident is None:
                entries.pop(name, None)
            else:
                entries[name] = ident


class Model:
    def __init__(self, roots, cwd):
        self.inodes = {}
        self.next = 1
        self.fds = {}  # fd -> ident (a tracked file or folder); untracked fds are absent
        self.pos = {}  # fd -> offset
        self.roots = {}  # real path of a tracked folder -> ident
        self.paths = {}  # ident of a tracked folder -> its real path
        self.cwd = cwd
        for root in roots:
            self._load_tree(root)

    def _new(self, is_dir, data=b""):
        ident = self.next
        self.next += 1
        self.inodes[ident] = Inode(ident, is_dir, data)
        return ident

    def _load_tree(self, root):
        ident = self._new(True)
        self.roots[root] = ident
        self.paths[ident] = root
        by_ino = {}
        for name in sorted(os.listdir(root)):
            full = os.path.join(root, name)
            st = os.lstat(full)
            if os.path.isdir(full) and not os.path.islink(full):
                continue  # a sub-folder that is tracked is its own root
            if (st.st_dev, st.st_ino) in by_ino:
                child = by_ino[(st.st_dev, st.st_ino)]
            else:
                with open(full, "rb") as f:
                    child = self._new(False, f.read())
                by_ino[(st.st_dev, st.st_ino)] = child
            self.inodes[ident].entries[name] = child
            self.inodes[ident].disk_entries[name] = child

    # -- resolving names

    def _folder_of(self, dirfd, path):
        """(folder ident, last name) of PATH, or None when it is not tracked."""
        if path.startswith("/"):
            full = os.path.normpath(path)
        elif dirfd == "AT_FDCWD":
            full = os.path.normpath(os.path.join(self.cwd, path))
        else:
            fd = int(re.match(r"-?\d+", dirfd).group(0))
            if fd not in self.fds or self.fds[fd] not in self.paths:
                return None
            full = os.path.normpath(os.path.join(self.paths[self.fds[fd]], path))
        if full in self.roots:
            return (self.roots[full], None)
        parent, name = os.path.split(full)
        if parent in self.roots:
            return (self.roots[parent], name)
        return None

    def lookup(self, dirfd, path):
        where = self._folder_of(dirfd, path)
        if where is None:
            return None
        folder, name = where
        if name is None:
            return folder
        return self.inodes[folder].entries.get(name)

    def change(self, folder, names):
        change = Change(names)
        change.folder = folder
        change.apply(self.inodes[folder].entries)
        self.inodes[folder].log.append(change)
        return change

    def set_entry(self, folder, name, ident):
        return self.change(folder, [(name, ident)])

    # -- replaying one call

    def fd_of(self, arg):
        m = re.match(r"-?\d+", arg)
        return int(m.group(0)) if m else None

    def apply(self, name, args, result, started_snapshot=None):
        """Replays a successful call. Returns what the checker must know of it."""
        if name in ("open", "openat", "creat"):
            if name == "open":
                dirfd, path, flags = "AT_FDCWD", unquote(args[0]), args[1]
            elif name == "creat":
                dirfd, path, flags = "AT_FDCWD", unquote(args[0]), "O_CREAT|O_TRUNC|O_WRONLY"
            else:
                dirfd, path, flags = args[0], unquote(args[1]), args[2]
            path = path.decode("latin-1")
            where = self._folder_of(dirfd, path)
            if where is None:
                return None
            folder, leaf = where
            if "O_TMPFILE" in flags:
                self.fds[result] = self._new(False)
                self.pos[result] = 0
                return None
            if leaf is None:
                self.fds[result] = folder
                self.pos[result] = 0
                return None
            ident = self.inodes[folder].entries.get(leaf)
            if ident is None:
                if "O_CREAT" not in flags:
                    return None
                ident = self._new(False)
                self.set_entry(folder, leaf, ident)
            if "O_TRUNC" in flags:
                self.inodes[ident].data = bytearray()
            self.fds[result] = ident
            self.pos[result] = 0
            return None
        if name == "close":
            fd = self.fd_of(args[0])
            self.fds.pop(fd, None)
            self.pos.pop(fd, None)
            return None
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            fd = self.fd_of(args[0])
            if fd in self.fds:
                self.fds[result] = self.fds[fd]
                self.pos[result] = self.pos.get(fd, 0)
            return None
        if name == "lseek":
            fd = self.fd_of(args[0])
            if fd in self.fds:
                self.pos[fd] = result
            return None
        if name in ("write", "pwrite64"):
            fd = self.fd_of(args[0])
            data = unquote(args[1])
            if fd in (1, 2):
                return ("output", fd, data)
            if fd not in self.fds:
                return None
            inode = self.inodes[self.fds[fd]]
            at = int(args[3]) if name == "pwrite64" else self.pos.get(fd, 0)
            data = data[:result]
            if len(inode.data) < at:
                inode.data.extend(b"\0" * (at - len(inode.data)))
            inode.data[at : at + len(data)] = data
            if name == "write":
                self.pos[fd] = at + len(data)
            return None
        if name in ("writev", "pwritev", "pwritev2", "copy_file_range", "sendfile"):
            fd = self.fd_of(args[0] if name != "copy_file_range" else args[2])
            if fd in self.fds or fd not in (1, 2):
                if fd in self.fds:
                    raise ValueError(name + " is not modelled")
            return None
        if name == "ftruncate":
            fd = self.fd_of(args[0])
            if fd in self.fds:
                inode = self.inodes[self.fds[fd]]
                size = int(args[1])
                if size < len(inode.data):
                    del inode.data[size:]
                else:
                    inode.data.extend(b"\0" * (size - len(inode.data)))
            return None
        if name in ("fsync", "fdatasync"):
            fd = self.fd_of(args[0])
            if fd in self.fds:
                self.flush(self.fds[fd], started_snapshot)
                return ("flush", self.fds[fd])
            return None
        if name in ("syncfs", "sync"):
            for ident in list(self.inodes):
                self.flush(ident, None)
            return None
        if name in ("linkat", "link"):
            if name == "link":
                src_dir, src, dst_dir, dst, flags = "AT_FDCWD", args[0], "AT_FDCWD", args[1], ""
            else:
                src_dir, src, dst_dir, dst, flags = args[0], args[1], args[2], args[3], args[4]
            src = unquote(src).decode("latin-1")
            dst = unquote(dst).decode("latin-1")
            m = re.match(r"/proc/self/fd/(\d+)$", src)
            if m:
                ident = self.fds.get(int(m.group(1)))
            elif src == "" and "AT_EMPTY_PATH" in flags:
                ident = self.fds.get(self.fd_of(src_dir))
            else:
                ident = self.lookup(src_dir, src)
            where = self._folder_of(dst_dir, dst)
            if ident is None or where is None:
                if where is not None:
                    raise ValueError("a file the model does not know was linked into " + dst)
                return None
            self.set_entry(where[0], where[1], ident)
            return None
        if name in ("unlinkat", "unlink", "rmdir"):
            dirfd, path = ("AT_FDCWD", args[0]) if name != "unlinkat" else (args[0], args[1])
            where = self._folder_of(dirfd, unquote(path).decode("latin-1"))
            if where is not None and where[1] is not None:
                self.set_entry(where[0], where[1], None)
            return None
        if name in ("renameat", "renameat2", "rename"):
            if name == "rename":
                a_dir, a, b_dir, b, flags = "AT_FDCWD", args[0], "AT_FDCWD", args[1], ""
            else:
                a_dir, a, b_dir, b = args[0], args[1], args[2], args[3]
                flags = args[4] if len(args) > 4 else ""
            a_where = self._folder_of(a_dir, unquote(a).decode("latin-1"))
            b_where = self._folder_of(b_dir, unquote(b).decode("latin-1"))
            if a_where is None or b_where is None:
                if a_where is not None or b_where is not None:
                    raise ValueError("a rename between a tracked folder and another")
                return None
            a_ident = self.inodes[a_where[0]].entries.get(a_where[1])
            b_ident = self.inodes[b_where[0]].entries.get(b_where[1])
            if "RENAME_EXCHANGE" in flags:
                changes = [(a_where, b_ident), (b_where, a_ident)]
            else:
                changes = [(a_where, None), (b_where, a_ident)]
            if a_where[0] == b_where[0]:
                # One folder: one change, which survives whole or not at all.
                self.change(a_where[0], [(n, ident) for (f, n), ident in changes])
            else:
                first = self.set_entry(changes[0][0][0], changes[0][0][1], changes[0][1])
                second = self.set_entry(changes[1][0][0], changes[1][0][1], changes[1][1])
                first.partner, second.partner = second, first
            return None
        if name in ("mkdir", "mkdirat", "fallocate"):
            return None
        return None

    def snapshot(self, fd):
        """What an fsync started now would make durable."""
        ident = self.fds.get(fd)
        if ident is None:
            return None
        inode = self.inodes[ident]
        return (bytes(inode.data), len(inode.log))

    def flush(self, ident, started):
        inode = self.inodes[ident]
        data, logged = started if started is not None else (bytes(inode.data), len(inode.log))
        if inode.is_dir:
            for change in inode.log[:logged]:
                change.apply(inode.disk_entries)
                if change.partner is not None:
                    change.partner.forced = True  # the rename is durable as a whole
                    change.partner.partner = None
            del inode.log[:logged]
        else:
            inode.disk = data


# --------------------------------------------------------------------------
# The states a power cut may leave, and the checks


def crash_states(model, folders):
    """Every name layout of FOLDERS a power cut may leave: per folder, any
    first part of its unflushed changes."""
    choices = []
    for f in folders:
        log = model.inodes[f].log
        least = max([i + 1 for i, c in enumerate(log) if c.forced], default=0)
        choices.append(range(least, len(log) + 1))

    def product(i):
        if i == len(folders):
            yield []
            return
        for rest in product(i + 1):
            for n in choices[i]:
                yield [n] + rest

    for cut in product(0):
        kept = set()
        for folder, n in zip(folders, cut):
            kept.update(id(c) for c in model.inodes[folder].log[:n])
        # A rename between two folders survives whole or not at all.
        if any(
            (id(c) in kept) != (id(c.partner) in kept)
            for folder in folders
            for c in model.inodes[folder].log
            if c.partner is not None and c.partner.folder in folders
        ):
            continue
        layout = {}
        for folder, n in zip(folders, cut):
            inode = model.inodes[folder]
            entries = dict(inode.disk_entries)
            for change in inode.log[:n]:
                change.apply(entries)
            layout[folder] = entries
        yield cut, layout


def disk_bytes(model, ident):
    """The bytes of a file every power cut leaves whole, or None when it may be torn."""
    inode = model.inodes[ident]
    return inode.disk if inode.clean() else None


def parse_record(text):
    if not text.startswith(b"glix-killer backup 2\n"):
        return None
    fields = {}
    for line in text.split(b"\n")[1:]:
        if b"=" in line:
            k, v = line.split(b"=", 1)
            fields[k.decode()] = v.replace(b"\\n", b"\n").replace(b"\\\\", b"\\")
    if "level" not in fields or "content" not in fields:
        return None
    return fields


class Checker:
    def __init__(self, model, levels, level_folder, backups, restore_bytes=None):
        self.model = model
        self.levels = levels  # name in the level folder -> (path, before, after)
        self.level_folder = level_folder
        self.backups = backups
        self.restore_bytes = restore_bytes  # name -> bytes a restore puts back
        self.failures = []
        self.states = 0

    def fail(self, point, text):
        if len(self.failures) < 20:
            self.failures.append("after call %d: %s" % (point, text))
        else:
            self.failures.append(None)

    def check_point(self, point, call):
        m = self.model
        for cut, layout in crash_states(m, (self.level_folder, self.backups)):
            self.states += 1
            folder = layout[self.level_folder]
            backups = layout[self.backups]
            records = {}
            for name, ident in backups.items():
                if name.endswith(".record") or name.endswith(".pending"):
                    text = disk_bytes(m, ident)
                    record = parse_record(text) if text is not None else None
                    if record is not None:
                        records.setdefault(record["level"], []).append(record)
            for name, (path, before, after) in self.levels.items():
                ident = folder.get(name)
                shown = disk_bytes(m, ident) if ident is not None else None
                where = "%s (folders cut at %s, in %s)" % (name, cut, call)
                if ident is None:
                    self.fail(point, "%s: the level has no name" % where)
                    continue
                if shown is None:
                    self.fail(point, "%s: the level may be torn" % where)
                    continue
                if shown != before and shown != after:
                    self.fail(point, "%s: the level is neither its old nor its new bytes" % where)
                    continue
                if self.restore_bytes is not None:
                    wanted = self.restore_bytes[name]
                    if shown != wanted and not any(
                        disk_bytes(m, i) == wanted for i in backups.values()
                    ):
                        self.fail(point, "%s: the restored version is nowhere whole" % where)
                if shown == before or before == after:
                    continue
                kept = False
                for record in records.get(path.encode("latin-1"), []):
                    copy = backups.get(record["content"].decode("latin-1"))
                    if copy is not None and disk_bytes(m, copy) == before:
                        kept = True
                    aside = record.get("aside", b"").decode("latin-1")
                    if aside and folder.get(aside) is not None and disk_bytes(m, folder[aside]) == before:
                        kept = True
                if not kept:
                    self.fail(point, "%s: the level shows its new bytes without its backup and record" % where)

    def check_count(self, point, text):
        """A count is printed only once the level's new bytes are on disk."""
        for line in text.split(b"\n"):
            for name, (path, before, after) in self.levels.items():
                if line.startswith(name.encode() + b":") and b"killed" in line:
                    self.check_count_of(point, name, after)

    def check_count_of(self, point, name, after):
        m = self.model
        ident = m.inodes[self.level_folder].disk_entries.get(name)
        if ident is None or m.inodes[ident].disk != after or not m.inodes[ident].clean():
            self.fail(point, "%s: its count was printed before its new bytes were on disk" % name)


def replay(trace, model, checker, drop=None):
    calls = parse_trace(trace)
    # A flush makes durable what was in the cache when it began: another
    # thread may change the file while it runs.
    begins = {}
    for index, (pid, name, args, result, started) in enumerate(calls):
        if name in ("fsync", "fdatasync") and started < index:
            begins.setdefault(started, []).append((index, model.fd_of(args[0])))
    snapshots = {}
    for index, (pid, name, args, result, started) in enumerate(calls):
        for flush, fd in begins.get(index, ()):
            snapshots[flush] = model.snapshot(fd)
        if result < 0:
            continue
        if drop is not None and drop(model, name, args):
            continue
        started_snapshot = snapshots.get(index)
        what = model.apply(name, args, result, started_snapshot)
        if what is not None and what[0] == "output" and what[1] == 1:
            checker.check_count(index, what[2])
        checker.check_point(index, "%s(%s)" % (name, ", ".join(a[:40] for a in args[:2])))
    return calls


# --------------------------------------------------------------------------
# The cases


GLIX = b"15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2\r\n"
FIXED = b"15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2\r\n"
PLAIN = b"15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2\r\n"


def level_text(i, glixes):
    head = b"# level %d\r\nSECTION: GEOMETRY\r\n" % i
    return head + b"".join(GLIX if k < glixes else PLAIN for k in range(3))


def repaired_text(i, glixes):
    head = b"# level %d\r\nSECTION: GEOMETRY\r\n" % i
    return head + b"".join(FIXED for k in range(3))


def run_case(program, title, levels, mode, before_runs, restore=False, drops=()):
    """Runs PROGRAM MODE over LEVELS (name -> glixes) under strace and checks
    every point. DROPS: (name, predicate) traces with calls left out, which
    must fail the check (the model sees a missing flush)."""
    work = tempfile.mkdtemp(prefix="glix-crash-")
    try:
        folder = os.path.join(work, "levels")
        cache = os.path.join(work, "cache")
        os.makedirs(folder)
        os.makedirs(os.path.join(cache, "glix-killer", "backups"), mode=0o700)
        os.chmod(os.path.join(cache, "glix-killer"), 0o700)
        os.chmod(cache, 0o700)
        texts = {}
        for i, (name, glixes) in enumerate(levels.items()):
            texts[name] = (level_text(i, glixes), repaired_text(i, glixes) if glixes else level_text(i, 0))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(texts[name][0])
        env = dict(os.environ, XDG_CACHE_HOME=cache, HOME=work, LC_ALL="C")
        for args in before_runs:
            subprocess.run([program] + args, cwd=folder, env=env, check=True, capture_output=True)
        start = {}
        for name in levels:
            with open(os.path.join(folder, name), "rb") as f:
                start[name] = f.read()
        roots = [folder, os.path.join(cache, "glix-killer"), os.path.join(cache, "glix-killer", "backups"),
                 os.path.join(cache, "glix-killer", "recovery")]
        os.makedirs(roots[3], mode=0o700, exist_ok=True)
        os.chmod(roots[3], 0o700)
        initial = Model(roots, folder)  # the folders as the command finds them
        trace = os.path.join(work, "trace")
        cmd = ["strace", "-f", "-qq", "-xx", "-s", "1000000", "-e", "trace=" + STRACE_CALLS, "-o", trace,
               program, mode] + list(levels)
        done = subprocess.run(cmd, cwd=folder, env=env, capture_output=True)
        if done.returncode != 0:
            return ["%s: the command failed (%d): %s" % (title, done.returncode, done.stderr.decode(errors="replace"))]
        expected = {}
        for name in levels:
            with open(os.path.join(folder, name), "rb") as f:
                expected[name] = f.read()
        shape = {name: (os.path.join(folder, name), start[name], expected[name]) for name in levels}
        restored = {name: expected[name] for name in levels} if restore else None

        def check(drop=None):
            model = copy.deepcopy(initial)
            checker = Checker(model, shape, model.roots[folder], model.roots[roots[2]], restored)
            calls = replay(trace, model, checker, drop)
            return checker, calls

        checker, calls = check()
        problems = ["%s: %s" % (title, f) for f in checker.failures if f is not None]
        if checker.failures and checker.failures[-1] is None:
            problems.append("%s: more failures left out" % title)
        print("%s: %d system calls, %d power-cut states checked, %d failures"
              % (title, len(calls), checker.states, len(problems)))
        for what, drop in drops:
            bad, _ = check(drop)
            print("%s, %s: %s" % (title, what, "caught" if bad.failures else "NOT caught"))
            if not bad.failures:
                problems.append("%s: a trace %s passed the check" % (title, what))
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def without_flush_of(kind):
    """A predicate that drops the flushes of files (or folders) of one kind."""
    def drop(model, name, args):
        if name not in ("fsync", "fdatasync"):
            return False
        fd = model.fd_of(args[0])
        ident = model.fds.get(fd)
        if ident is None:
            return False
        inode = model.inodes[ident]
        if kind == "folder":
            return inode.is_dir
        if kind == "backups":
            return model.paths.get(ident, "").endswith("/backups")
        return not inode.is_dir
    return drop


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    if shutil.which("strace") is None:
        print("SKIPPED: needs strace (scripts/setup test installs it)")
        return 77
    pack = {"a%02d.jed" % i: (1 if i % 3 else 2) for i in range(6)}
    pack["clean.jed"] = 0
    drops = [("without the files' flushes", without_flush_of("file")),
             ("without the folders' flushes", without_flush_of("folder")),
             ("without the backups folder's flushes", without_flush_of("backups"))]
    problems = []
    problems += run_case(program, "one level", {"one.jed": 2}, "--repair", [], drops=drops)
    problems += run_case(program, "a pack", pack, "--repair", [], drops=drops)
    problems += run_case(program, "a restore", {"one.jed": 2}, "--restore", [["--repair", "one.jed"]],
                         restore=True, drops=drops)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
