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
sub roff_text {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/(^|[\s(\[=,\/])-(?=[\w.-])/$1\\-/g;
    $text =~ s/ - / \\- /g;
    $text =~ s/^([.'])/\\&$1/mg;
    return unbroken($text);
}
# Names such as VokTimerInit or tf_set never split at a line's end.
sub unbroken {
    my ($text) = @_;
    $text =~ s/(?<![\\\w])([A-Za-z]\w*[A-Z_]\w*)/\\%$1/g;
    return $text;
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
    return join '', map {
        /^`(.*)`$/s || /^\*\*(.*)\*\*$/s ? '\fB' . unbroken(roff_code($1 =~ tr/`//dr)) . '\fR' : roff_text($_)
    } @parts;
}

# ---- the headers --------------------------------------------------------------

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
        if ($text =~ m{\G/\*(.*?)\*/}gcs) { push @items, { kind => 'comment', text => clean_block($1) }; next }
        if ($text =~ m{\G((?://[^\n]*\n[ \t]*)+)}gc) {
            my $lines = $1;
            $lines =~ s{^[ \t]*// ?}{}mg;
            $lines =~ s/\s+$//;
            push @items, { kind => 'comment', text => $lines };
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
# function without one belongs to the group of the function before it.
sub declarations_of {
    my ($text, $class) = @_;
    my (@groups, @types, @classes, @sections);
    my ($comment, $previous) = (undef, '');
    for my $item (items_of($text)) {
        if ($item->{kind} eq 'gap') {
            # A comment on its own that heads a part of the header, "---- title ----"
            # and a text, is a section of the header's page.
            push @sections, { title => $1, text => $2 } if defined $comment && $comment =~ /^-{2,}\s*(.*?)\s*-{2,}[ \t]*\n\s*(\S.*)$/s;
            ($comment, $previous) = (undef, 'gap');
            next;
        }
        if ($item->{kind} eq 'comment') { ($comment, $previous) = ($item->{text}, 'comment'); next }
        my $statement = $item->{text};
        (my $flat = $statement) =~ s{/\*.*?\*/|//[^\n]*}{}gs;
        if ($flat =~ /^\s*typedef\b/) {
            my ($name) = $flat =~ /\(\s*\*\s*(\w+)\s*\)/;
            ($name) = $flat =~ /(\w+)\s*;\s*$/ unless $name;
            push @types, { name => $name, comment => $comment, text => $statement };
            $previous = 'type';
        } elsif ($flat =~ /^\s*class\s+(\w+)[^{;]*\{(.*)\}\s*;\s*$/s) {
            push @classes, class_of($1, $2, $comment);
            $previous = 'class';
        } elsif ($flat =~ /\(/ && $flat !~ /^\s*(namespace|struct|enum|union|static_assert|using|friend)\b/) {
            my $prototype = prototype_of($flat, $class);
            if ($previous eq 'function' && !defined $comment) {
                push @{ $groups[-1]{prototypes} }, $prototype;
            } else {
                push @groups, { comment => $comment, prototypes => [$prototype] };
            }
            $previous = 'function';
        } else {
            $previous = 'other';
        }
        $comment = undef;
    }
    return (\@groups, \@types, \@classes, \@sections);
}

# The public members of a class body, grouped as functions are.
sub class_of {
    my ($name, $body, $comment) = @_;
    my $public = '';
    my @parts = split /^\s*(public|private|protected)\s*:[ \t]*$/m, $body;
    my $keep = 0;
    for my $part (@parts) {
        if ($part =~ /^(public|private|protected)$/) { $keep = $part eq 'public'; next }
        $public .= "$part\n\n" if $keep;
    }
    my ($groups) = declarations_of($public, $name);
    return { name => $name, comment => $comment, groups => $groups };
}

# "int tf_test(int tnum)" from a declaration or a definition's head: no body,
# no leading macro, whitespace collapsed.
sub prototype_of {
    my ($flat, $class) = @_;
    $flat =~ s/\{.*//s;
    $flat =~ s/;\s*$//;
    $flat =~ s/\s+/ /g;
    $flat =~ s/^ | $//g;
    $flat =~ s/^(?:[A-Z][A-Z0-9_]* )+(?=\w)//;
    my ($name) = $flat =~ /((?:~\s*)?\w+|operator\s*\S+?)\s*\(/;
    return { text => $flat, name => $name, class => $class };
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

my (%rows, @reference_notes, @rejections);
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
    # What a rejection is: the intro's sentences but those that name the
    # headers or the check.
    my $intro = join ' ', grep { /\S/ } @intro;
    @rejections = grep { /reject|means/i && !/docs\.reference|^`</ } split /(?<=\.)\s+(?=[A-Z"`])/, $intro;
}

# ---- the pages ----------------------------------------------------------------

my %pages;      # name => { section, text }
my %page_of;    # function or class name => its page

sub th {
    my ($name, $section) = @_;
    my $when = $date ? " $date" : ' ""';
    return ".TH $name $section$when \"$footer\" \"$manual\"\n.nh\n";
}
sub paragraphs {
    my ($text, $style) = @_;
    $style //= \&roff_text;
    return '' unless defined $text && $text =~ /\S/;
    my $out = '';
    for my $paragraph (split /\n\s*\n/, $text) {
        $out .= block_of($paragraph, $style);
    }
    return $out;
}
# One paragraph of a comment: plain lines are filled text; lines indented
# by two or more are a list of "tag  text" items, or code when they have no
# such gap.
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
        } elsif ($line =~ /^\s{2,}\S/) {
            $out .= ".PP\n" if $mode eq 'item';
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
sub without_first_paragraph { my ($head) = @_; my @p = split /\n\s*\n/, $head; shift @p; return join "\n\n", @p }
sub paragraphs_matching {
    my ($text, $regex) = @_;
    return join "\n\n", grep { /$regex/ } split /\n\s*\n/, ($text // '');
}
sub paragraphs_not_matching {
    my ($text, $regex) = @_;
    return join "\n\n", grep { !/$regex/ } split /\n\s*\n/, ($text // '');
}
# A NAME line's summary from a comment: its first sentence, lower case.
sub summary_of_comment {
    my ($comment, $fallback) = @_;
    return $fallback unless defined $comment;
    my $text = $comment =~ s/\s+/ /gr;
    my $depth = 0;
    my $end = length $text;
    for my $i (0 .. length($text) - 1) {
        my $c = substr($text, $i, 1);
        $depth++ if $c eq '('; $depth-- if $c eq ')';
        if ($depth == 0 && ($c eq ';' || ($c eq '.' && substr($text, $i + 1, 1) =~ /^\s?$/))) { $end = $i; last }
    }
    my $summary = substr($text, 0, $end);
    $summary =~ s/^(\w)(?=[a-z ])/\l$1/;
    return $summary;
}

sub synopsis_line {
    my ($p) = @_;
    my $text = $p->{text};
    my ($head, $params, $tail) = $text =~ /^(.*?)\((.*)\)(.*)$/ or return roff_code($text) . ";\n";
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
    return ".SH SEE ALSO\n" . join(",\n", map { "\\fB$_\\fP($pages{$_}{section})" } @refs) . "\n";
}

sub add_page {
    my ($name, $section, $summary) = @_;
    $pages{$name} = { section => $section, text => '', summary => $summary };
}
sub add_link {
    my ($name, $target) = @_;
    $pages{$name} = { section => $pages{$target}{section}, link => $target };
}

my @headers;    # the parsed headers, in the order given
for my $path (@function_headers, $blocks ? $blocks : ()) {
    my $text = slurp($path);
    my ($groups, $types, $classes, $sections) = declarations_of($text);
    my $head = head_comment($text);
    (my $file = basename($path)) =~ s/\.h$//;
    push @headers, { path => $path, file => $file, head => $head, groups => $groups, types => $types,
        classes => $classes, sections => $sections, blocks => ($blocks && $path eq $blocks) };
}
# A blocks header that the reference covers as well is a functions header.
$blocks = '' if $blocks && grep { $_ eq $blocks } @function_headers;
my ($first_header) = grep { !$_->{blocks} } @headers;
my $library_text = sub {
    my ($header) = @_;
    my $text = paragraphs_matching($header->{head}, qr/^Include it as/);
    $text = paragraphs_matching($first_header->{head}, qr/^Include it as/) if !$text && $first_header;
    return $text;
};
my $threads_text = sub { paragraphs_matching($_[0]{head}, qr/^Thread(-safety| rules):/) };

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

sub library_section {
    my ($header) = @_;
    my $text = $library_text->($header);
    return $text ? ".SH LIBRARY\n" . paragraphs($text) : '';
}

sub function_page {
    my ($header, $group) = @_;
    my @prototypes = @{ $group->{prototypes} };
    my $page = $group->{page};
    my $text = th($page, 3);
    $text .= ".SH NAME\n" . join(', ', map { $_->{name} } @prototypes) . " \\- " . roff_text($pages{$page}{summary}) . "\n";
    $text .= library_section($header);
    $text .= ".SH SYNOPSIS\n.nf\n.B #include <voktimer/$header->{file}.h>\n.PP\n";
    $text .= synopsis_line($_) for @prototypes;
    $text .= ".fi\n.SH DESCRIPTION\n" . paragraphs($group->{comment});
    my @void = grep { $_->{text} =~ /^void / && cell($_, 'result') ne '' } @prototypes;
    my @valued = grep { $_->{text} !~ /^void / && cell($_, 'result') ne '' } @prototypes;
    for my $p (@void) { $text .= ".TP\n.BR " . call_name($p) . "\n" . roff_markdown(cell($p, 'result')) . "\n" }
    my $types = types_section($header, @prototypes);
    $text .= ".SS Types\n$types" if $types;
    if (@valued) {
        $text .= ".SH RETURN VALUE\n";
        for my $p (@valued) { $text .= ".TP\n.BR " . call_name($p) . "\n" . roff_markdown(cell($p, 'result')) . "\n" }
    }
    my @rejecting = grep { cell($_, 'rejected') ne '' } @prototypes;
    if (@rejecting) {
        $text .= ".SH ERRORS\n" . join("\n", map { roff_markdown($_) } @rejections) . "\n";
        for my $p (@rejecting) { $text .= ".TP\n.BR " . call_name($p) . "\n" . roff_markdown(cell($p, 'rejected')) . "\n" }
    }
    my $threads = $threads_text->($header);
    $text .= ".SH NOTES\n" . paragraphs($threads) if $threads;
    # The classes with a member of the same name, as CVokTimer::tf_set for tf_set.
    my %names = map { $_->{name} => 1 } @prototypes;
    my @classes = map { $_->{name} } grep {
        grep { $names{ $_->{name} } } map { @{ $_->{prototypes} } } @{ $_->{groups} }
    } map { @{ $_->{classes} } } @headers;
    my $mentions = join ' ', $group->{comment} // '', map { cell($_, 'result') . ' ' . cell($_, 'rejected') } @prototypes;
    $text .= see_also($page, $mentions, $header->{page} // (), @classes);
    $pages{$page}{text} = $text;
    add_link($_->{name}, $page) for @prototypes[1 .. $#prototypes];
}

sub class_page {
    my ($class) = @_;
    my $header = $class->{header};
    my $name = $class->{name};
    my $text = th($name, 3);
    $text .= ".SH NAME\n$name \\- " . roff_text($pages{$name}{summary}) . "\n";
    $text .= library_section($header);
    $text .= ".SH SYNOPSIS\n.nf\n.B #include <voktimer/$header->{file}.h>\n.PP\n.BI \"class \" $name\n{\npublic:\n";
    my @all = map { @{ $_->{prototypes} } } @{ $class->{groups} };
    $text .= '    ' . synopsis_line($_) for @all;
    $text .= "};\n.fi\n.SH DESCRIPTION\n";
    $text .= paragraphs(paragraphs_not_matching(without_first_paragraph($header->{head}), qr/^(Include it as|Thread(-safety| rules):)/));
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
    $text .= ".SH ERRORS\n" . join("\n", map { roff_markdown($_) } @rejections) . "\n" if @rejections;
    my $threads = $threads_text->($header);
    $text .= ".SH NOTES\n" . paragraphs($threads) if $threads;
    $text .= see_also($name, $mentions . ' ' . ($header->{head} =~ s/\.h\b//gr), @overviews);
    $pages{$name}{text} = $text;
}

sub overview_page {
    my ($header) = @_;
    my $page = $header->{page};
    my $text = th($page, 3);
    $text .= ".SH NAME\n$page \\- " . roff_text($pages{$page}{summary}) . "\n";
    $text .= library_section($header);
    $text .= ".SH SYNOPSIS\n.nf\n.B #include <voktimer/$header->{file}.h>\n.PP\n";
    my @groups = grep { !$header->{blocks} || $_->{public} } @{ $header->{groups} };
    my @prototypes = grep { !$internal || !$header->{blocks} || $_->{name} !~ /^\Q$internal\E/ } map { @{ $_->{prototypes} } } @groups;
    $text .= synopsis_line($_) for @prototypes;
    $text .= ".fi\n.SH DESCRIPTION\n";
    $text .= paragraphs(paragraphs_not_matching(without_first_paragraph($header->{head}), qr/^(Include it as|Thread(-safety| rules):)/));
    if ($header->{blocks}) {
        my $types = types_section($header, @prototypes);
        $text .= ".SS Types\n$types" if $types;
    } else {
        $text .= ".SS " . roff_text(ucfirst $_->{title}) . "\n" . paragraphs($_->{text}) for @{ $header->{sections} };
        $text .= ".SS Functions\n";
        for my $group (@groups) {
            $text .= ".TP\n" . join(', ', map { "\\fB$_->{name}\\fP(3)" } @{ $group->{prototypes} }) . "\n"
                . roff_text($pages{ $group->{page} }{summary}) . "\n";
        }
    }
    my $threads = $threads_text->($header);
    $text .= ".SH NOTES\n" . paragraphs($threads) if $threads;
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
    my $text = th($name, 1) . ".SH NAME\n$name \\- " . roff_text($pages{$name}{summary}) . "\n";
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
