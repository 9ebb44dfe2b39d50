#!/usr/bin/perl
# The manual pages, made from what the tree already says once: the public
# headers (each function's comment, its types, the header's own head
# comment), the function reference of docs/usage.md (each prototype's result
# and rejections, the notes after its table) and the head comments of the
# installed tools. Nothing here describes a function; a new declaration in
# a header, or a new row in the reference, becomes a page on the next build.
#
#   manpages.pl --out DIR --version V [--date YYYY-MM-DD] --reference DOC
#               [--functions HEADER]... [--blocks HEADER --internal PREFIX]
#               [--tool SCRIPT]...
#
# --functions: a page in section 3 per group of functions that share one
#   comment (the others of a group are .so links to it), a page per class
#   (its public members), and a page for the header itself when it declares
#   C functions (named after the header, voktimer.h gives voktimer(3)).
# --blocks: one page for the header (voktimer-<name>(3)) and a .so link to
#   it for each of its functions but those whose names begin with the
#   --internal prefix.
# --tool: a page in section 1 from the script's head comment (its first
#   line "name - summary", a "Usage:" line, paragraphs, "Heading:" lines and
#   indented "tag  text" lists).
# Pages are written to DIR/man1, DIR/man3, gzip -9n compressed, and listed
# in DIR/pages.txt; DIR is emptied first, so a removed function leaves no page.
# What a header's comments must look like for it (the head comment's
# labels, a function's comment, lists and code, the C++ and C11 forms) is
# written for the headers' authors in docs/usage.md, "For developers of the
# library".
use strict;
use warnings;
use File::Basename qw(basename);
use File::Path qw(make_path remove_tree);
use Getopt::Long qw(GetOptions);

my ($out, $version, $date, $reference, $blocks, $internal) = ('', '', '', '', '', '');
my (@function_headers, @tools);
GetOptions('out=s' => \$out, 'version=s' => \$version, 'date=s' => \$date, 'reference=s' => \$reference,
    'functions=s' => \@function_headers, 'blocks=s' => \$blocks, 'internal=s' => \$internal,
    'tool=s' => \@tools) && $out && $version && $reference
    or die "usage: $0 --out DIR --version V [--date D] --reference DOC [--functions H]... "
    . "[--blocks H --internal P] [--tool S]...\n";

my $footer = "voktimer $version";
my $manual = 'voktimer';

sub slurp { my ($path) = @_; open my $in, '<', $path or die "$path: $!\n"; local $/; return <$in> }

# ---- roff -------------------------------------------------------------------

# Text for a filled line: backslashes escaped, a minus where a dash begins
# an option or a number, and nothing at a line's start that roff would read
# as a request.
sub roff_text { return unbroken(roff_plain($_[0])) }
sub roff_plain {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/(^|[\s(\[=,\/])-(?=[\w.-])/$1\\-/g;
    $text =~ s/ - / \\- /g;
    $text =~ s/^([.'])/\\&$1/mg;
    return $text;
}
# Names such as VokTimerInit or tf_set never split at a line's end: a word
# that holds one is marked at its start (a mark inside a word would be a
# place to hyphenate it).
sub unbroken {
    my ($text) = @_;
    return join '', map {
        my $plain = s/\\f[BIRP]|\\&//gr;
        /^\\%/ || $plain !~ /(?<![\\\w])[A-Za-z]\w*[A-Z_]\w*/ ? $_ : "\\%$_"
    } split /(\s+)/, $text;
}
# Code: every dash is a minus.
sub roff_code {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/-/\\-/g;
    $text =~ s/^([.'])/\\&$1/mg;
    return $text;
}
# The reference's Markdown: `code` and **bold** in bold, links as their text.
sub roff_markdown {
    my ($text) = @_;
    $text =~ s/\[([^\]]*)\]\([^)]*\)/$1/g;
    my @parts = split /(`[^`]*`|\*\*[^*]*\*\*)/, $text;
    return unbroken(join '', map {
        /^`(.*)`$/s || /^\*\*(.*)\*\*$/s ? '\fB' . roff_code($1 =~ tr/`//dr) . '\fR' : roff_plain($_)
    } @parts);
}

# ---- the headers --------------------------------------------------------------

# A comment that only steers the formatter describes nothing.
my $directive = qr/^clang-format (?:on|off)$/;

# The items of a C or C++ source, in order: comments, statements, and the
# blank and preprocessor lines that separate a comment from what follows.
sub items_of {
    my ($text) = @_;
    my @items;
    my $extern = 0;
    pos($text) = 0;
    while (pos($text) < length $text) {
        if ($text =~ /\G([ \t]*\n)([ \t]*\n)+/gc) { push @items, { kind => 'gap' }; next }
        if ($text =~ /\G\s+/gc) { next }
        if ($text =~ m{\G/\*(.*?)\*/}gcs) {
            my $body = clean_block($1);
            push @items, { kind => 'comment', text => $body } unless $body =~ $directive;
            next;
        }
        if ($text =~ m{\G((?://[^\n]*\n[ \t]*)+)}gc) {
            my $lines = $1;
            $lines =~ s{^[ \t]*// ?}{}mg;
            $lines =~ s/\s+$//;
            push @items, { kind => 'comment', text => $lines } unless $lines =~ $directive;
            next;
        }
        if ($text =~ /\G#\s*define\s+(\w+)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)/gc) {
            my ($name, $parameters, $body) = ($1, $2, $3);
            push @items, { kind => 'macro', name => $name, text => "#define $name($parameters)", body => $body =~ s/\\\n/ /gr };
            next;
        }
        if ($text =~ /\G#(?:[^\n]*\\\n)*[^\n]*/gc) { push @items, { kind => 'gap' }; next }
        if ($text =~ /\Gextern\s+"C"\s*\{/gc) { $extern++; next }
        if ($extern && $text =~ /\G\}\s*(?:\/\*[^*]*\*\/|\/\/[^\n]*)?/gc) { $extern--; next }
        push @items, { kind => 'statement', text => statement_at(\$text) };
    }
    return @items;
}

# The text of a /* */ comment without its frame of stars.
sub clean_block {
    my ($body) = @_;
    $body =~ s/^[ \t]*\* ?//mg;
    $body =~ s/^\s*\n//;
    $body =~ s/\s+$//;
    $body =~ s/^ //;
    return $body;
}

# A statement from pos() on: up to a ';' outside braces, or up to the
# closing brace of a function body or a namespace.
sub statement_at {
    my ($ref) = @_;
    my $start = pos($$ref);
    my ($depth, $body) = (0, 0);
    while (pos($$ref) < length $$ref) {
        if ($$ref =~ m{\G/\*.*?\*/}gcs || $$ref =~ m{\G//[^\n]*}gc || $$ref =~ /\G"(?:[^"\\]|\\.)*"/gc) { next }
        $$ref =~ /\G(.)/gcs;
        my $c = $1;
        if ($c eq '{') {
            if ($depth == 0) {
                my $head = substr($$ref, $start, pos($$ref) - $start);
                $body = $head =~ /^\s*namespace\b/ || ($head =~ /\(/ && $head !~ /^\s*(typedef|struct|enum|union|class)\b/);
            }
            $depth++;
        } elsif ($c eq '}') {
            $depth--;
            last if $depth == 0 && $body;
        } elsif ($c eq ';' && $depth == 0) {
            last;
        }
    }
    return substr($$ref, $start, pos($$ref) - $start);
}

# The doc comment of each statement is the comment just before it; a
# function without one belongs to the group of the function before it, and
# one right after a commented typedef (its callback's type) takes that
# comment. The declarations of a namespace are read as those of the file,
# each named with its namespace; function-like macros are kept for the
# forms (below). Returns { groups, types, classes, sections, macros,
# namespaces }.
sub declarations_of {
    my ($text, $class, $namespace) = @_;
    my %d = map { $_ => [] } qw(groups types classes sections macros namespaces usings);
    my ($comment, $previous) = (undef, '');
    for my $item (items_of($text)) {
        if ($item->{kind} eq 'gap') {
            # A comment on its own that heads a part of the header, "---- title ----"
            # and a text, is a section of the header's page.
            push @{ $d{sections} }, { title => $1, text => $2 }
                if defined $comment && $comment =~ /^-{2,}\s*(.*?)\s*-{2,}[ \t]*\n\s*(\S.*)$/s;
            ($comment, $previous) = (undef, 'gap');
            next;
        }
        if ($item->{kind} eq 'comment') { ($comment, $previous) = ($item->{text}, 'comment'); next }
        if ($item->{kind} eq 'macro') {
            if ($previous eq 'macro' && !defined $comment) {
                push @{ $d{macros}[-1]{items} }, $item;
            } else {
                push @{ $d{macros} }, { comment => $comment, items => [$item] };
            }
            ($comment, $previous) = (undef, 'macro');
            next;
        }
        my $statement = $item->{text};
        (my $flat = $statement) =~ s{/\*.*?\*/|//[^\n]*}{}gs;
        if ($flat =~ /^\s*typedef\b/) {
            my ($name) = $flat =~ /\(\s*\*\s*(\w+)\s*\)/;
            ($name) = $flat =~ /(\w+)\s*;\s*$/ unless $name;
            push @{ $d{types} }, { name => $name, comment => $comment, text => $statement };
            $previous = 'type';
        } elsif ($flat =~ /^\s*namespace\s+(\w+)\s*\{(.*)\}\s*$/s) {
            my ($name, $body) = ($1, $2);
            my $inner = declarations_of($body, undef, $name);
            $inner->{groups}[0]{comment} //= $comment if @{ $inner->{groups} };
            push @{ $d{namespaces} }, { name => $name, comment => $comment, %$inner };
            $previous = 'other';
        } elsif ($flat =~ /^\s*((?:template\s*<[^>]*>\s*)?class\s+(\w+)[^{;]*?)\s*\{(.*)\}\s*;\s*$/s) {
            my ($head, $name, $body) = ($1, $2, $3);
            push @{ $d{classes} }, class_of($name, $body, $comment, $head =~ s/\s+/ /gr, $namespace);
            $previous = 'class';
        } elsif ($flat =~ /\(/ && $flat !~ /^\s*(namespace|struct|enum|union|static_assert|using|friend)\b/) {
            my $prototype = prototype_of($flat, $class, $namespace);
            if ($previous eq 'function' && !defined $comment) {
                push @{ $d{groups}[-1]{prototypes} }, $prototype;
            } else {
                if (!defined $comment && $previous eq 'type' && defined $d{types}[-1]{comment}) {
                    $comment = $d{types}[-1]{comment};
                    $d{types}[-1]{comment} = undef;
                }
                push @{ $d{groups} }, { comment => $comment, prototypes => [$prototype] };
            }
            $previous = 'function';
        } else {
            push @{ $d{usings} }, normalised($flat) if $flat =~ /^\s*using\b/;
            $previous = 'other';
        }
        $comment = undef;
    }
    return \%d;
}

# The public members of a class body, grouped as functions are; head is
# the class's declaration up to its body ("class TON : public ...").
sub class_of {
    my ($name, $body, $comment, $head, $namespace) = @_;
    my $public = '';
    my @parts = split /^\s*(public|private|protected)\s*:[ \t]*$/m, $body;
    my $keep = 0;
    for my $part (@parts) {
        if ($part =~ /^(public|private|protected)$/) { $keep = $part eq 'public'; next }
        $public .= "$part\n\n" if $keep;
    }
    my $members = declarations_of($public, $name);
    return { name => $name, comment => $comment, head => $head, namespace => $namespace,
        groups => $members->{groups}, usings => $members->{usings} };
}

# "int tf_test(int tnum)" from a declaration or a definition's head: no body,
# no constructor's initialisers, no leading macro or inline, whitespace
# collapsed; the body of a definition apart.
sub prototype_of {
    my ($flat, $class, $namespace) = @_;
    my ($body) = $flat =~ /\{(.*)\}\s*$/s;
    $flat =~ s/\{.*//s;
    $flat =~ s/;\s*$//;
    $flat =~ s/\)\s*:(?!:).*$/)/s;
    $flat =~ s/\s+/ /g;
    $flat =~ s/^ | $//g;
    $flat =~ s/^(?:[A-Z][A-Z0-9_]* )+(?=\w)//;
    $flat =~ s/^inline //;
    my ($name) = $flat =~ /(operator\s*\(\)|operator\s*[^\s(]+|(?:~\s*)?\w+)\s*\(/;
    return { text => $flat, name => $name, class => $class, namespace => $namespace, body => $body };
}

sub normalised {
    my ($prototype) = @_;
    $prototype =~ s/\s+/ /g;
    $prototype =~ s/^ //;
    $prototype =~ s/ ?;? ?$//;
    $prototype =~ s/ ?([(),]) ?/$1/g;
    $prototype =~ s/,/, /g;
    $prototype =~ s/\)=/) =/g;
    return $prototype;
}
# The prototype as the reference writes it: members qualified.
sub qualified {
    my ($p) = @_;
    my $text = $p->{text};
    $text =~ s/((?:~\s*)?\w+|operator\s*[^\s(]+)\s*\(/$p->{class}::$1(/ if $p->{class};
    return normalised($text);
}

# The head comment of a header or a tool: the first comment of the file.
sub head_comment {
    my ($text) = @_;
    for my $item (items_of($text)) {
        return $item->{text} if $item->{kind} eq 'comment';
        last if $item->{kind} eq 'statement';
    }
    return '';
}

# ---- the function reference ---------------------------------------------------

my (%rows, @reference_notes, @reference_terms);
{
    my @lines = split /\n/, slurp($reference);
    my ($inside, $table) = (0, 0);
    my @intro;
    for my $line (@lines) {
        if ($line =~ /^## /) { $inside = $line eq '## Function reference'; next }
        next unless $inside;
        if ($line =~ /^\| `([^`]*)` \|(.*)\|\s*$/) {
            my ($prototype, $rest) = ($1, $2);
            my ($result, $rejected) = map { s/^\s+|\s+$//gr } split /\|/, $rest, -1;
            $rows{ normalised($prototype) } = { result => $result // '', rejected => $rejected // '' };
            $table = 1;
            next;
        }
        next if $line =~ /^\|/;
        if ($table) { push @reference_notes, $line } else { push @intro, $line }
    }
    die "$reference: no table under '## Function reference'\n" unless %rows;
    # The words of the rejected column: the intro's sentences that say what
    # a "term" means.
    my $intro = join ' ', grep { /\S/ } @intro;
    @reference_terms = grep { /^"[^"]+" means/ } split /(?<=[.;])\s+(?=[A-Z"`])/, $intro;
}

# ---- the pages ----------------------------------------------------------------

my %pages;      # name => { section, text }
my %page_of;    # function or class name => its page
my @headers;    # the parsed headers, in the order given
my $first_header;    # the first functions header, the library's own

# The labelled paragraphs of a head comment: each is the text of a section
# on every page of that header; the other paragraphs describe the header on
# its own page. Indented paragraphs after a labelled one (an example's
# code) belong to it. A label that only names its section is dropped.
my @head_labels = (
    [LIBRARY => qr/^Include it as\b/],
    [NOTES => qr/^Thread-safety:/],
    ['RETURN VALUE' => qr/^Results:\s*/, 'drop'],
    [ERRORS => qr/^Rejected calls\b/],
    [EXAMPLES => qr/^Examples?:\s*/, 'drop'],
);
sub head_parts {
    my ($head) = @_;
    my @paragraphs = split /\n\s*\n/, $head;
    shift @paragraphs;    # "name.h - summary", the NAME line
    my %parts;
    my $section = 'DESCRIPTION';
    for my $paragraph (@paragraphs) {
        my $indented = $paragraph !~ /^\S/m;
        unless ($indented && $section ne 'DESCRIPTION') {
            $section = 'DESCRIPTION';
            for my $label (@head_labels) {
                next unless $paragraph =~ $label->[1];
                $section = $label->[0];
                $paragraph = ucfirst($paragraph =~ s/$label->[1]//r) if $label->[2];
            }
        }
        $parts{$section} = join "\n\n", $parts{$section} // (), $paragraph;
    }
    return \%parts;
}

# The page's head, alike on every page: the title, the NAME line (the
# names, a summary) and for a header's page its LIBRARY and the SYNOPSIS's
# include line, which the declarations follow.
sub page_head {
    my ($page, $names, $header) = @_;
    my $section = $pages{$page}{section};
    my $when = $date ? " $date" : ' ""';
    my $text = ".TH $page $section$when \"$footer\" \"$manual\"\n.nh\n";
    $text .= ".SH NAME\n" . join(', ', @$names) . ' \\- ' . roff_text($pages{$page}{summary}) . "\n";
    return $text unless $header;
    my $library = part($header, 'LIBRARY');
    $text .= ".SH LIBRARY\n" . paragraphs($library) if $library;
    return $text . ".SH SYNOPSIS\n.nf\n.B #include <voktimer/$header->{file}.h>\n.PP\n";
}
# A section of the header's head comment; LIBRARY and ERRORS from the
# first functions header where a functions header has none of its own.
sub part {
    my ($header, $section) = @_;
    my $text = $header->{parts}{$section};
    return $text if defined $text || $header->{blocks} || $section !~ /^(LIBRARY|ERRORS)$/;
    return $first_header ? $first_header->{parts}{$section} : undef;
}
sub section_of {
    my ($header, $section) = @_;
    my $text = part($header, $section);
    return defined $text && $text =~ /\S/ ? ".SH $section\n" . paragraphs($text) : '';
}

# Paragraphs of a comment; code paragraphs that follow each other (a blank
# line in an example) stay one example.
sub paragraphs {
    my ($text, $style) = @_;
    $style //= \&roff_text;
    return '' unless defined $text && $text =~ /\S/;
    my $out = '';
    for my $paragraph (split /\n\s*\n/, $text) {
        my $block = block_of($paragraph, $style);
        my ($code) = $block =~ /^\.PP\n\.EX\n(.*)\.EE\n$/s;
        if (defined $code && $code !~ /^\.(?:PP|EE)$/m && $out =~ /\.EE\n$/) {
            $out =~ s/\.EE\n$/\\&\n$code.EE\n/;
        } else {
            $out .= $block;
        }
    }
    return $out;
}
# One paragraph of a comment: plain lines are filled text; lines indented
# by two or more are a list of "tag  text" items, or code when they have no
# such gap. In a list, a line at the tags' indent without a gap begins an
# untagged paragraph of the list.
sub block_of {
    my ($paragraph, $style) = @_;
    my @lines = split /\n/, $paragraph;
    my $out = '';
    my ($mode, $indent) = ('', 0);
    for my $line (@lines) {
        if ($line =~ /^(\s{2,})(\S+(?:,? \S+)?)\s{2,}(\S.*)$/ && $mode ne 'code') {
            $out .= ".TP\n\\fB" . roff_code($2) . "\\fR\n" . $style->($3) . "\n";
            ($mode, $indent) = ('item', length $1);
        } elsif ($mode eq 'item' && $line =~ /^(\s+)\S/ && length($1) > $indent) {
            $out .= $style->($line =~ s/^\s+//r) . "\n";
        } elsif (($mode eq 'item' || $mode eq 'note') && $line =~ /^(\s+)\S/ && length($1) == $indent) {
            $out .= ".PP\n" if $mode eq 'item';
            $out .= $style->($line =~ s/^\s+//r) . "\n";
            $mode = 'note';
        } elsif ($line =~ /^\s{2,}\S/) {
            $out .= ".PP\n" if $mode eq 'item' || $mode eq 'note';
            $out .= ".PP\n.EX\n" unless $mode eq 'code';
            $out .= roff_code($line =~ s/^\s{2}//r) . "\n";
            $mode = 'code';
        } else {
            $out .= ".EE\n" if $mode eq 'code';
            $out .= ".PP\n" if $mode ne 'text';
            $out .= $style->($line =~ s/^\s+//r) . "\n";
            $mode = 'text';
        }
    }
    $out .= ".EE\n" if $mode eq 'code';
    return $out;
}

# The first line of a head comment, "name.h - summary.", as the summary.
sub summary_of_head {
    my ($head) = @_;
    my ($first) = split /\n\s*\n/, $head;
    $first =~ s/\s+/ /g;
    $first =~ s/^[\w.-]+ - //;
    $first =~ s/\.\s.*//;
    $first =~ s/\.$//;
    $first =~ s/:\s.*// if length $first > 70;
    return $first;
}
# A NAME line's summary from a comment: its first sentence, lower case; a
# long one up to its first colon or comma outside parentheses.
sub summary_of_comment {
    my ($comment, $fallback) = @_;
    return $fallback unless defined $comment;
    my $text = $comment =~ s/\s+/ /gr;
    my ($depth, $end, $clause) = (0, length $text, 0);
    for my $i (0 .. length($text) - 1) {
        my $c = substr($text, $i, 1);
        $depth++ if $c eq '('; $depth-- if $c eq ')';
        next if $depth;
        if ($c eq ';' || ($c eq '.' && substr($text, $i + 1, 1) =~ /^\s?$/)) { $end = $i; last }
        $clause ||= $i if ($c eq ':' || $c eq ',') && $i >= 20;
    }
    $end = $clause if $end > 80 && $clause && $clause < $end;
    my $summary = substr($text, 0, $end);
    $summary =~ s/^(\w)(?=[a-z ])/\l$1/;
    return $summary;
}

sub synopsis_line {
    my ($p) = @_;
    my $text = $p->{text};
    my ($head, $params, $tail) = $text =~ /^(.*?\S)\s*\(((?:[^()]|\([^()]*\))*)\)([^()]*)$/
        or return roff_code($text) . ";\n";
    $head =~ s/\(\)$// and $params = '' if $head =~ /operator$/;
    my $name = $p->{name};
    my @params = map {
        my $param = roff_code($_ =~ s/^\s+|\s+$//gr);
        $param =~ s/(\w+)((?:\[[^\]]*\])?)$/\\fI$1\\fP$2/ unless $param =~ /^(void|\.\.\.)$/ || $param !~ /\w\s*[*&\s]\s*\w+$/;
        $param;
    } split /,/, $params;
    $head = roff_code($head);
    $head =~ s/(?<=\W)\Q$name\E$|^\Q$name\E$/\\fB$name\\fP/ if $name !~ /^operator/;
    return $head . '(' . join(', ', @params) . ')' . roff_code($tail) . ";\n";
}

sub see_also {
    my ($self, $text, @extra) = @_;
    my %seen = ($self => 1);
    my @refs;
    for my $page (@extra, map { $page_of{$_} // () } ($text =~ /\b(\w+)\b/g)) {
        next if $seen{$page}++;
        push @refs, $page;
    }
    return '' unless @refs;
    @refs = sort { $pages{$a}{section} <=> $pages{$b}{section} || lc $a cmp lc $b } grep { $pages{$_} } @refs;
    return ".SH SEE ALSO\n" . join(",\n", map { "\\%\\fB$_\\fP($pages{$_}{section})" } @refs) . "\n";
}

sub add_page {
    my ($name, $section, $summary) = @_;
    $pages{$name} = { section => $section, text => '', summary => $summary };
}
sub add_link {
    my ($name, $target) = @_;
    $pages{$name} = { section => $pages{$target}{section}, link => $target };
}

for my $path (@function_headers, $blocks ? $blocks : ()) {
    my $text = slurp($path);
    my $d = declarations_of($text);
    my $head = head_comment($text);
    (my $file = basename($path)) =~ s/\.h$//;
    push @headers, { path => $path, file => $file, head => $head, %$d, parts => head_parts($head),
        blocks => ($blocks && $path eq $blocks) };
}
# A blocks header that the reference covers as well is a functions header.
$blocks = '' if $blocks && grep { $_ eq $blocks } @function_headers;
($first_header) = grep { !$_->{blocks} } @headers;

# ---- the other forms of a function ---------------------------------------------
#
# A C++ function of a namespace and a function-like macro whose body calls
# one of the header's C functions are forms of it: they are shown on its
# page, and their result is read from the call. The classes of a namespace
# are shown on the header's page.

# The header's C function that a body calls first, and what the body does
# with its result.
sub call_of {
    my ($header, $body) = @_;
    return unless defined $body;
    my %functions = map { $_->{name} => 1 } map { @{ $_->{prototypes} } } @{ $header->{groups} };
    while ($body =~ /\b(\w+)\s*\(/g) {
        next unless $functions{$1};
        my $called = $1;
        my $use = $body =~ /^\s*return\s+\Q$called\E\s*\(.*\)\s*!=\s*0\s*;\s*$/s ? 'bool'
            : $body =~ /^\s*return\s+\Q$called\E\s*\(/s || $body =~ /^\s*\(*\s*\Q$called\E\s*\(/s ? 'same'
            : 'dropped';
        return ($called, $use);
    }
    return;
}
# What a form returns, as a sentence for its page.
sub form_result {
    my ($called, $use) = @_;
    return "as \\fB$called\\fP()" if $use eq 'same';
    return "true where \\fB$called\\fP() returns nonzero, else false" if $use eq 'bool';
    return "nothing; the result of \\fB$called\\fP() is not passed on";
}
sub qualified_name {
    my ($p) = @_;
    return join '::', grep { defined } $p->{namespace}, $p->{class}, $p->{name};
}
for my $header (@headers) {
    my %group_of = map { my $g = $_; map { $_->{name} => $g } @{ $g->{prototypes} } } @{ $header->{groups} };
    for my $namespace (@{ $header->{namespaces} }) {
        for my $group (@{ $namespace->{groups} }) {
            for my $p (@{ $group->{prototypes} }) {
                my ($called, $use) = call_of($header, $p->{body}) or next;
                push @{ $group_of{$called}{cxx} }, { prototype => $p, comment => $group->{comment},
                    result => form_result($called, $use) };
            }
        }
    }
    for my $macros (@{ $header->{macros} }) {
        for my $macro (@{ $macros->{items} }) {
            my ($called, $use) = call_of($header, $macro->{body}) or next;
            push @{ $group_of{$called}{c11} }, { macro => $macro, comment => $macros->{comment},
                result => form_result($called, $use) };
        }
    }
}
# The forms' lines of a SYNOPSIS.
sub forms_synopsis {
    my (@groups) = @_;
    my @cxx = map { @{ $_->{cxx} // [] } } @groups;
    my @c11 = map { @{ $_->{c11} // [] } } @groups;
    my $text = '';
    if (@cxx) {
        my %seen;
        for my $namespace (grep { !$seen{$_}++ } map { $_->{prototype}{namespace} } @cxx) {
            $text .= ".PP\n/* C++ */\nnamespace $namespace {\n";
            $text .= synopsis_line($_->{prototype}) for grep { $_->{prototype}{namespace} eq $namespace } @cxx;
            $text .= "}\n";
        }
    }
    if (@c11) {
        $text .= ".PP\n/* C11 */\n";
        $text .= '#define \\fB' . $_->{macro}{name} . '\\fP(' . ($_->{macro}{text} =~ /\((.*)\)$/)[0] . ")\n" for @c11;
    }
    return $text;
}
# The forms' comments, once each, for a DESCRIPTION.
sub forms_description {
    my (@groups) = @_;
    my (%seen, $text);
    $text = '';
    for my $form (map { @{ $_->{cxx} // [] }, @{ $_->{c11} // [] } } @groups) {
        next unless defined $form->{comment} && !$seen{ $form->{comment} }++;
        $text .= paragraphs($form->{comment});
    }
    return $text;
}
# The forms' results, as items of a RETURN VALUE.
sub forms_results {
    my (@groups) = @_;
    my (%seen, $text);
    $text = '';
    for my $form (map { @{ $_->{cxx} // [] }, @{ $_->{c11} // [] } } @groups) {
        my $name = $form->{macro} ? $form->{macro}{name} : qualified_name($form->{prototype});
        next if $seen{$name}++;
        $text .= ".TP\n.B $name\n$form->{result}\n";
    }
    return $text;
}
# The classes of a header's namespaces: their SYNOPSIS, and what their
# calls return.
sub namespace_classes { my ($header) = @_; return map { @{ $_->{classes} } } @{ $header->{namespaces} } }
sub classes_synopsis {
    my ($header) = @_;
    my $text = '';
    for my $namespace (grep { @{ $_->{classes} } } @{ $header->{namespaces} }) {
        $text .= ".PP\n/* C++ */\nnamespace $namespace->{name} {\n";
        for my $class (@{ $namespace->{classes} }) {
            $text .= roff_code($class->{head}) . " {\npublic:\n";
            $text .= '    ' . roff_code($_) . ";\n" for @{ $class->{usings} };
            $text .= '    ' . synopsis_line($_) for map { @{ $_->{prototypes} } } @{ $class->{groups} };
            $text .= "};\n";
        }
        $text .= "}\n";
    }
    return $text;
}
sub classes_results {
    my ($header) = @_;
    my $text = '';
    for my $class (namespace_classes($header)) {
        for my $p (map { @{ $_->{prototypes} } } @{ $class->{groups} }) {
            next if $p->{name} eq $class->{name};    # a constructor
            my ($called, $use) = call_of($header, $p->{body}) or next;
            $use = 'dropped' if $p->{text} =~ /^void /;
            $text .= ".TP\n.B " . roff_code("$class->{namespace}::" . qualified_name($p)) . "\n"
                . form_result($called, $use) . "\n";
        }
    }
    return $text;
}

# Names first, so that every page can refer to every other.
for my $header (@headers) {
    if ($header->{blocks}) {
        my $page = "voktimer-$header->{file}";
        add_page($page, 3, summary_of_head($header->{head}));
        $header->{page} = $page;
        for my $group (@{ $header->{groups} }) {
            for my $p (@{ $group->{prototypes} }) {
                next if $internal && $p->{name} =~ /^\Q$internal\E/;
                $page_of{ $p->{name} } = $page;
                $group->{public} = 1;
            }
        }
        next;
    }
    my @c_groups = @{ $header->{groups} };
    if (@c_groups) {
        my $page = $header->{file} =~ /^voktimer/ ? $header->{file} : "voktimer-$header->{file}";
        add_page($page, 3, summary_of_head($header->{head}));
        $header->{page} = $page;
    }
    for my $group (@c_groups) {
        my $name = $group->{prototypes}[0]{name};
        add_page($name, 3, summary_of_comment($group->{comment}, "a function of <voktimer/$header->{file}.h>"));
        $group->{page} = $name;
        $page_of{ $_->{name} } = $name for @{ $group->{prototypes} };
    }
    for my $class (@{ $header->{classes} }) {
        my $summary = summary_of_head($header->{head});
        $summary =~ s/^\Q$class->{name}\E, //;
        add_page($class->{name}, 3, $summary);
        $page_of{ $class->{name} } = $class->{name};
        $class->{header} = $header;
    }
}
for my $tool (@tools) {
    my $head = head_comment(slurp($tool) =~ s/^#![^\n]*\n//r =~ s/^#( |$)/\/\/$1/mgr);
    my ($name, $summary) = $head =~ /^([\w.-]+) - ([^\n]*)/ or die "$tool: no 'name - summary' head line\n";
    $summary =~ s/\.$//;
    add_page($name, 1, $summary);
    $page_of{$name} = $name;
}
my @overviews = map { $_->{page} // () } @headers;

# A column of a prototype's row in the reference; empty without a row.
sub cell {
    my ($p, $column) = @_;
    my $row = $rows{ qualified($p) } or return '';
    return $row->{$column};
}
sub call_name { my ($p) = @_; return $p->{class} ? $p->{name} : "$p->{name}()" }

sub types_section {
    my ($header, @prototypes) = @_;
    my %used;
    for my $p (@prototypes) { $used{$_} = 1 for $p->{text} =~ /\b(\w+)\b/g }
    my $out = '';
    for my $type (grep { $used{ $_->{name} } } @{ $header->{types} }) {
        (my $code = $type->{text}) =~ s/\s+[A-Z][A-Z0-9_]*\([^()]*\)(?=\s*\{)//;
        $out .= paragraphs($type->{comment}) . ".PP\n.EX\n" . roff_code($code) . "\n.EE\n";
    }
    return $out;
}

# ERRORS: what the header says of every rejected call, the reference's
# words for the rejections it names ("bad timer"), and each function's
# own rejections. Where the function's comment says what it writes (a
# sentence with "line"), that stands for the header's words on lines.
sub errors_section {
    my ($header, $comment, @prototypes) = @_;
    my @rejecting = grep { cell($_, 'rejected') ne '' } @prototypes;
    return '' unless @rejecting;
    my $general = part($header, 'ERRORS') // '';
    my @own = grep { /\bline\b/ } clauses($comment);
    $general = join ' ', (grep { !/\bline\b/ } clauses($general)), @own if @own;
    my $text = ".SH ERRORS\n" . paragraphs($general);
    $text .= terms_of(@rejecting);
    $text .= ".TP\n.BR " . call_name($_) . "\n" . roff_markdown(cell($_, 'rejected')) . "\n" for @rejecting;
    return $text;
}

# The reference's words that the rejections of these prototypes use.
sub terms_of {
    my $cells = join ' ', map { cell($_, 'rejected') } @_;
    my @terms = grep { my ($term) = /"([^"]+)"/; $term && $cells =~ /\Q$term\E/i } @reference_terms;
    return @terms ? ".PP\n" . join("\n", map { roff_markdown(s/;$/./r) } @terms) . "\n" : '';
}
# The sentences of a text, and the clauses of a sentence divided by a
# semicolon, each as a sentence.
sub clauses {
    my ($text) = @_;
    return () unless defined $text;
    return map { ucfirst(s/;$/./r) } split /(?<=[.;])\s+/, $text =~ s/\s+/ /gr;
}

sub function_page {
    my ($header, $group) = @_;
    my @prototypes = @{ $group->{prototypes} };
    my $page = $group->{page};
    my $text = page_head($page, [map { $_->{name} } @prototypes], $header);
    $text .= synopsis_line($_) for @prototypes;
    $text .= forms_synopsis($group);
    $text .= ".fi\n.SH DESCRIPTION\n" . paragraphs($group->{comment}) . forms_description($group);
    my @void = grep { $_->{text} =~ /^void / && cell($_, 'result') ne '' } @prototypes;
    my @valued = grep { $_->{text} !~ /^void / && cell($_, 'result') ne '' } @prototypes;
    for my $p (@void) { $text .= ".TP\n.BR " . call_name($p) . "\n" . roff_markdown(cell($p, 'result')) . "\n" }
    my $types = types_section($header, @prototypes);
    $text .= ".SS Types\n$types" if $types;
    my $forms = forms_results($group);
    if (@valued || $forms) {
        $text .= ".SH RETURN VALUE\n";
        for my $p (@valued) { $text .= ".TP\n.BR " . call_name($p) . "\n" . roff_markdown(cell($p, 'result')) . "\n" }
        $text .= $forms;
    }
    $text .= errors_section($header, $group->{comment}, @prototypes);
    $text .= section_of($header, 'NOTES');
    # The classes with a member of the same name, as CVokTimer::tf_set for tf_set.
    my %names = map { $_->{name} => 1 } @prototypes;
    my @classes = map { $_->{name} } grep {
        grep { $names{ $_->{name} } } map { @{ $_->{prototypes} } } @{ $_->{groups} }
    } map { @{ $_->{classes} } } @headers;
    my $mentions = join ' ', $group->{comment} // '', map { cell($_, 'result') . ' ' . cell($_, 'rejected') } @prototypes;
    $text .= see_also($page, $mentions, $header->{page} // (), @classes);
    $pages{$page}{text} = $text;
    add_link($_->{name}, $page) for @prototypes[1 .. $#prototypes];
    add_link($_->{macro}{name}, $page) for @{ $group->{c11} // [] };
}

sub class_page {
    my ($class) = @_;
    my $header = $class->{header};
    my $name = $class->{name};
    my $text = page_head($name, [$name], $header);
    $text .= ".BI \"class \" $name\n{\npublic:\n";
    my @all = map { @{ $_->{prototypes} } } @{ $class->{groups} };
    $text .= '    ' . synopsis_line($_) for @all;
    $text .= "};\n.fi\n.SH DESCRIPTION\n" . paragraphs(part($header, 'DESCRIPTION'));
    $text .= ".SH MEMBER FUNCTIONS\n";
    my $mentions = '';
    for my $group (@{ $class->{groups} }) {
        my @prototypes = @{ $group->{prototypes} };
        for my $i (0 .. $#prototypes) {
            $text .= ($i ? ".TQ\n" : ".TP\n") . '.B ' . roff_code($prototypes[$i]{text}) . "\n";
        }
        $text .= paragraphs($group->{comment}) =~ s/^\.PP\n//r;
        for my $p (@prototypes) {
            my ($result, $rejected) = (cell($p, 'result'), cell($p, 'rejected'));
            $mentions .= " $result $rejected";
            my $line = join '; ', ($result ne '' ? 'result: ' . roff_markdown($result) : ()),
                ($rejected ne '' ? 'rejected: ' . roff_markdown($rejected) : ());
            next if $line eq '';
            $text .= (@prototypes > 1 ? '.BR ' . roff_code($p->{name}) . " :\n" : '') . ucfirst($line) . ".\n.br\n";
        }
    }
    $text .= section_of($header, 'ERRORS') . terms_of(@all) if grep { cell($_, 'rejected') ne '' } @all;
    $text .= section_of($header, 'NOTES');
    $text .= see_also($name, $mentions . ' ' . ($header->{head} =~ s/\.h\b//gr), @overviews);
    $pages{$name}{text} = $text;
}

sub overview_page {
    my ($header) = @_;
    my $page = $header->{page};
    my $text = page_head($page, [$page], $header);
    my @groups = grep { !$header->{blocks} || $_->{public} } @{ $header->{groups} };
    my @prototypes = grep { !$internal || !$header->{blocks} || $_->{name} !~ /^\Q$internal\E/ } map { @{ $_->{prototypes} } } @groups;
    $text .= synopsis_line($_) for @prototypes;
    $text .= forms_synopsis(@groups) . classes_synopsis($header);
    $text .= ".fi\n.SH DESCRIPTION\n" . paragraphs(part($header, 'DESCRIPTION'));
    if ($header->{blocks}) {
        my $types = types_section($header, @prototypes);
        $text .= ".SS Types\n$types" if $types;
        my @commented = grep { defined $_->{comment} } namespace_classes($header);
        $text .= ".SS C++\n" . join '', map { paragraphs($_->{comment}) } @commented if @commented;
        my $results = part($header, 'RETURN VALUE');
        my $cxx = classes_results($header);
        $text .= ".SH RETURN VALUE\n" . paragraphs($results) . ($cxx ne '' ? ".PP\nIn C++:\n$cxx" : '')
            if $results || $cxx ne '';
    } else {
        $text .= ".SS " . roff_text(ucfirst $_->{title}) . "\n" . paragraphs($_->{text}) for @{ $header->{sections} };
        $text .= ".SS Functions\n";
        for my $group (@groups) {
            $text .= ".TP\n" . join(', ', map { "\\fB$_->{name}\\fP(3)" } @{ $group->{prototypes} }) . "\n"
                . roff_text($pages{ $group->{page} }{summary}) . "\n";
        }
    }
    $text .= section_of($header, 'ERRORS') if !$header->{blocks} || part($header, 'ERRORS');
    $text .= section_of($header, 'NOTES');
    $text .= section_of($header, 'EXAMPLES');
    if ($first_header && $header == $first_header && grep { /\S/ } @reference_notes) {
        $text .= ".SH CAVEATS\n" . markdown_blocks(@reference_notes);
    }
    my @tools = grep { $pages{$_}{section} == 1 } keys %pages;
    my @classes = map { $_->{name} } map { @{ $_->{classes} } } @headers;
    $text .= see_also($page, $header->{head}, @overviews, @classes, @tools);
    $pages{$page}{text} = $text;
    if ($header->{blocks}) { add_link($_->{name}, $page) for @prototypes }
}

# Markdown paragraphs and "- " lists.
sub markdown_blocks {
    my @lines = @_;
    my $out = '';
    my $current = '';
    my $flush = sub { $out .= roff_markdown($current) . "\n" if $current =~ /\S/; $current = '' };
    for my $line (@lines) {
        if ($line =~ /^\s*$/) { $flush->(); next }
        if ($line =~ /^- (.*)/) { $flush->(); $out .= ".IP \\(bu 3\n"; $current = $1; next }
        if ($line =~ /^\S/ && $current eq '') { $out .= ".PP\n" }
        $current .= ($current eq '' ? '' : "\n") . ($line =~ s/^\s+//r);
    }
    $flush->();
    return $out;
}

sub tool_page {
    my ($tool) = @_;
    my $head = head_comment(slurp($tool) =~ s/^#![^\n]*\n//r =~ s/^#( |$)/\/\/$1/mgr);
    my @paragraphs = split /\n\s*\n/, $head;
    my ($name) = shift(@paragraphs) =~ /^([\w.-]+)/;
    my $text = page_head($name, [$name]);
    my $synopsis = '';
    my @rest;
    for my $paragraph (@paragraphs) {
        if ($paragraph =~ /^Usage:\s*(.*)$/s) {
            for my $line (split /\n/, $1) {
                $line =~ s/^\s+//;
                my ($command, $arguments) = $line =~ /^(\S+)\s*(.*)$/;
                $synopsis .= ".B $command\n" . ($arguments ne '' ? roff_code($arguments) . "\n" : '') . ".br\n";
            }
        } else {
            push @rest, $paragraph;
        }
    }
    $text .= ".SH SYNOPSIS\n$synopsis" if $synopsis;
    # The plain paragraphs describe; each "Heading:" one is a section.
    my ($description, $sections) = ('', '');
    for my $paragraph (@rest) {
        if ($paragraph =~ /^([A-Z][\w ]*):\s*\n(.*)$/s) {
            $sections .= '.SH ' . uc($1) . "\n" . block_of($2, \&roff_text);
        } else {
            $description .= block_of($paragraph, \&roff_text);
        }
    }
    $text .= ".SH DESCRIPTION\n$description$sections";
    $text .= see_also($name, $head, @overviews);
    $pages{$name}{text} = $text;
}

for my $header (@headers) {
    overview_page($header) if $header->{page};
    next if $header->{blocks};
    function_page($header, $_) for @{ $header->{groups} };
    class_page($_) for @{ $header->{classes} };
}
tool_page($_) for @tools;

# ---- the files ----------------------------------------------------------------

remove_tree($out);
my @files;
for my $name (sort keys %pages) {
    my $page = $pages{$name};
    my $dir = "$out/man$page->{section}";
    make_path($dir);
    my $file = "$dir/$name.$page->{section}";
    open my $fh, '>', $file or die "$file: $!\n";
    if ($page->{link}) {
        print $fh ".so man$pages{ $page->{link} }{section}/$page->{link}.$pages{ $page->{link} }{section}\n";
    } else {
        $page->{text} =~ s/\n{2,}/\n/g;
        print $fh $page->{text};
    }
    close $fh or die "$file: $!\n";
    push @files, $file;
}
system('gzip', '-9nf', @files) == 0 or die "gzip failed\n";
open my $list, '>', "$out/pages.txt" or die "$out/pages.txt: $!\n";
print $list map { s/^\Q$out\E\///r . ".gz\n" } @files;
close $list or die "$out/pages.txt: $!\n";
