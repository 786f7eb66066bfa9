#!/usr/bin/env python3
"""Shows Doxygen the public headers as documented: their comments are plain C comments, each
on the declarations right under it. Prints the header named on the command line with

- the file's first comment as the file's documentation;
- each comment that opens a line as documentation of the one declaration under it, and a
  comment after a declaration on its line as that declaration's. A comment documents several
  declarations (those under it with no blank line between them) only when it starts with their
  number in brackets, `/* [3] The chunk pool: ...`; the number is dropped from the text, and
  must match, else a line on standard error says so. One-line declarations each get the
  comment's text as their own (Doxygen's man pages would show a member group apart from the
  declarations around it, indented under the one before it), longer ones form a member group.
  Without the number only the first declaration is documented: one placed under a documented
  neighbour does not share its comment, and Doxygen reports it undocumented;
- `<` and `>` in comments escaped, so that <qxmsg/msg.h> reads as text and not as markup.

Lines keep their numbers (but after a group that ends right before a preprocessor line), so
Doxygen's warnings point into the real header."""
import re
import sys

OPENS_COMMENT = re.compile(r"^(\s*)/\*(?![*!])")
GROUP_MARKER = re.compile(r"^(\s*/\*\s*)\[(\d+)\] ?")
TRAILING_COMMENT = re.compile(r"^(\s*\S.*?)/\*(?![*!<])")
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b")


def escape_markup(text):
    return text.replace("<", r"\<").replace(">", r"\>")


def comment_end(lines, first):
    """The index of the line on which the comment opened at `first` ends."""
    i = first
    while "*/" not in lines[i]:
        i += 1
    return i


def group_end(lines, first, indent):
    """The last line of the declarations that start at `first` and share the comment above
    them, and how many there are: they run to a blank line, a comment, a conditional or the
    end of the enclosing block."""
    count = 0
    i = first
    last = first - 1
    while i < len(lines):
        line = lines[i]
        if not line.strip() or OPENS_COMMENT.match(line) or CONDITIONAL.match(line):
            break
        stripped = line.lstrip()
        depth = len(line) - len(stripped)
        if depth < indent or (depth == indent and stripped.startswith("}") and count == 0):
            break
        if depth == indent and not stripped.startswith(("}", "template", ":", "(", "&&")):
            count += 1
        last = i
        i += 1
    return last, count


def one_line_members(lines, first, last):
    """The lines from `first` to `last` when each is a whole declaration or #define of its own
    with no comment of its own, else None."""
    members = lines[first : last + 1]
    for line in members:
        stripped = line.strip()
        whole = stripped.endswith(";") or (
            stripped.startswith("#define") and not stripped.endswith("\\")
        )
        if not whole or "/*" in line or "//" in line:
            return None
    return members


def one_line_text(lines, first, end):
    """The text of the comment from line `first` to line `end`, on one line."""
    words = []
    for line in lines[first : end + 1]:
        line = line.strip()
        if line.startswith("/*"):
            line = line[2:]
        if line.endswith("*/"):
            line = line[:-2]
        if line.startswith("*"):
            line = line[1:]
        words.append(line.strip())
    return escape_markup(" ".join(word for word in words if word))


def conditional_end(lines, first):
    """The #endif that closes the conditional opened at `first`, and how many macros its first
    branch defines."""
    depth = 0
    count = 0
    in_first_branch = True
    for i in range(first, len(lines)):
        directive = CONDITIONAL.match(lines[i])
        if directive:
            word = directive.group(1)
            if word.startswith("if"):
                depth += 1
            elif word == "endif":
                depth -= 1
                if depth == 0:
                    return i, count
            elif depth == 1:
                in_first_branch = False
        elif depth == 1 and in_first_branch and re.match(r"\s*#\s*define\b", lines[i]):
            count += 1
    return len(lines) - 1, count


def take_group_marker(lines, out, i):
    """The number of declarations that the comment opened on line `i` says it documents (1
    without a marker), with the marker taken out of the line."""
    marker = GROUP_MARKER.match(lines[i])
    if not marker:
        return 1
    lines[i] = marker.group(1) + lines[i][marker.end() :]
    out[i] = escape_markup(lines[i])
    return int(marker.group(2))


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = list(lines)
    group_closes = []
    grouped_until = -1  # inside a group: the comments there document without a group
    seen_first = False
    i = 0
    while i < len(lines):
        line = lines[i]
        opened = OPENS_COMMENT.match(line)
        if opened:
            end = comment_end(lines, i)
            for k in range(i, end + 1):
                out[k] = escape_markup(lines[k])
            if not seen_first:
                out[i] = out[i].replace("/*", "/**", 1)
                out[end] = out[end].replace("*/", "@file */", 1)
                seen_first = True
            else:
                indent = len(opened.group(1))
                covers = take_group_marker(lines, out, i)
                out[i] = out[i].replace("/*", "/**", 1)
                if end + 1 < len(lines) and re.match(r"\s*#\s*if", lines[end + 1]):
                    # A comment over #if ... #endif documents what the block defines.
                    last, count = conditional_end(lines, end + 1)
                else:
                    last, count = group_end(lines, end + 1, indent)
                if covers > 1 and count != covers:
                    sys.stderr.write(
                        f"{path}:{i + 1}: the comment says it documents {covers} declarations, "
                        f"and {count} follow it\n"
                    )
                if covers == 1:
                    count = min(count, 1)  # the first declaration only
                if count > 1 and i > grouped_until and one_line_members(lines, end + 1, last):
                    # Each declaration takes the text as its own; the comment stays a comment.
                    out[i] = lines[i]
                    text = one_line_text(lines, i, end)
                    for k in range(end + 1, last + 1):
                        out[k] = lines[k] + " /**< " + text + " */"
                    i = last + 1
                    continue
                if count > 1 and i > grouped_until:
                    grouped_until = last
                    out[i] = out[i].replace("/**", "/**@{*/ /**", 1)
                    group_closes.append(last)
            i = end + 1
            continue
        trailing = TRAILING_COMMENT.match(line)
        if trailing and not line.lstrip().startswith("//"):
            head = trailing.group(1)
            out[i] = head + "/**<" + escape_markup(line[len(head) + 2 :])
        i += 1
    # A group closes at the start of the line after it: a comment on the last line of a #define
    # would be the macro's. Before a preprocessor line it closes on a line of its own.
    for last in group_closes:
        after = last + 1
        if after < len(out) and not out[after].lstrip().startswith("#"):
            out[after] = "/**@}*/ " + out[after]
        else:
            out[last] += "\n/**@}*/"
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
