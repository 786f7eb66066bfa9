#!/usr/bin/env python3
"""The qxmsg(1) manual from its one source, docs/qxmsg.1.md, which the README links.

  manpage.py roff SOURCE OUTPUT VERSION   write the roff page that man shows

The source is the small part of Markdown that it uses: '####' headings, paragraphs, fenced
code blocks, tables of two columns, definition items ('term' then ': text' lines), and inline
`code`, **bold** and *italic*.
"""
import re
import sys

# Characters of the source that roff has names for.
SPECIAL = {'\u2014': '\\(em', '\u2212': '\\(mi', '\u2192': '\\(->'}


def escape(text):
    text = text.replace('\\', '\\e')
    for char, name in SPECIAL.items():
        text = text.replace(char, name)
    return text


def inline(text):
    """Inline markup as font changes; code is bold, with its hyphens as real minus signs."""
    out = []
    text = re.sub(r'\*\*(`[^`]*`)\*\*', r'\1', text)  # code is bold already
    for part in re.split(r'(`[^`]*`)', text):
        if part.startswith('`') and part.endswith('`') and len(part) > 1:
            out.append('\\fB' + escape(part[1:-1]).replace('-', '\\-') + '\\fR')
            continue
        part = escape(part)
        part = re.sub(r'\*\*(.+?)\*\*', r'\\fB\1\\fR', part)
        part = re.sub(r'(?<![\w*])\*(?!\s)(.+?)(?<!\s)\*(?![\w*])', r'\\fI\1\\fR', part)
        out.append(part)
    return ''.join(out)


def line_safe(text):
    """A text line that roff does not take for a request."""
    return '\\&' + text if text.startswith(('.', "'")) else text


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
        if all(re.fullmatch(r':?-+:?', cell) for cell in cells):
            continue
        rows.append(cells)
    return rows[1:]  # the header row names the columns, which the tags make plain


def blocks(source):
    """The source cut into (kind, lines) blocks."""
    lines = source.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith('```'):
            end = lines.index('```', i + 1) if '```' in lines[i + 1:] else len(lines)
            yield 'code', lines[i + 1:end]
            i = end + 1
        elif line.startswith('#'):
            yield 'heading', [line.lstrip('#').strip()]
            i += 1
        else:
            start = i
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(('```', '#')):
                i += 1
            chunk = lines[start:i]
            if chunk[0].startswith('|'):
                yield 'table', chunk
            elif len(chunk) > 1 and chunk[1].startswith(': '):
                yield 'item', chunk
            else:
                yield 'paragraph', chunk


def roff(source, version):
    out = ['.TH QXMSG 1 "" "qxmsg %s" "User Commands"' % version]
    section = None
    for kind, lines in blocks(source):
        if kind == 'heading':
            section = lines[0]
            out.append('.SH ' + section)
        elif kind == 'code':
            out += ['.PP', '.RS 4', '.nf'] + [line_safe(escape(line)) for line in lines]
            out += ['.fi', '.RE']
        elif kind == 'table':
            for tag, text in table_rows(lines):
                out += ['.TP', line_safe(inline(tag)), line_safe(inline(text))]
        elif kind == 'item':
            text = ' '.join(line.strip() for line in lines[1:])[2:]
            out += ['.TP', line_safe(inline(lines[0])), line_safe(inline(text))]
        else:
            text = ' '.join(line.strip() for line in lines)
            if section == 'NAME':
                # whatis and apropos read "name \- description" here.
                name, _, what = text.partition(' \u2014 ')
                out.append(name.strip('`') + ' \\- ' + escape(what))
            else:
                out += ['.PP', line_safe(inline(text))]
    return '\n'.join(out) + '\n'


def main(argv):
    if len(argv) < 3 or argv[0] != 'roff':
        sys.exit(__doc__)
    source_path, target = argv[1], argv[2]
    with open(source_path, encoding='utf-8') as f:
        source = f.read()
    with open(target, 'w', encoding='utf-8') as f:
        f.write(roff(source, argv[3] if len(argv) > 3 else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
