// The program's help texts as a user sees them, written out in full.  Shared
// by the option tests and the end-to-end tests of the command line.
//
// Lines that look empty inside the long help texts hold eight blanks: every
// line of those texts is indented, empty ones included.
#pragma once

#include <string>

namespace zemio::expected {

// These strings rebuild the program's help and usage output from small pieces, so a test can
// compare a printed text with its expected form character by character. A version line and general
// help come first, then the main group, then one block for each mode, which mode_group() frames
// with a heading and a closing blank line. Later strings copy earlier ones while they are being
// initialised, so the pieces must stay defined above the texts that use them. Spacing counts as
// much as wording, trailing blanks included.
inline const std::string VERSION_LINE = "zemio 20120522 build Vexor-2.6.0-205221-m\n";

// Version line, general help text and the blank line after it.
inline const std::string PREAMBLE = VERSION_LINE + R"(    zemio -- convert SU data to and from brick formats
    
    zemio <mode> [mode-specific options ...]
    
    Modes:
      summary - print a summary of a zemio volume
      read    - read data from a brick volume, and write SU traces
      write   - read SU traces, and write them to a brick volume
      analyse - read SU traces and produce a grid file, fold map, or bin maps
      update  - add or update traces in an existing brick volume
      merge   - merge several volumes into one
      md_list - list all metadata keys in this volume, one per line
      md_set  - set (from stdin) or delete a metadata key
      md_get  - print a metadata value to stdout
      version - print the version and build ID
    
    All SU traces are read from stdin, or written to stdout.

)";

// Unlike the *_ENTRIES strings below, this one already carries its heading and its closing blank
// line, so it is concatenated as it stands and must not go through mode_group().
inline const std::string MAIN_GROUP = R"(    Main options:
        verbose    enable debugging output

)";

// Both long help texts embed this table, so an edit here changes what is expected of both. Columns
// start 0, 16, 30 and 44 characters after the indent. The tightest cell is "rotationangle": 13
// characters from column 16 end at 28, which leaves one blank before column 30.
inline const std::string DIMENSION_TABLE = R"(        volume type     dimension     SU header     dimension type
        3D              inline        inline        primary
        3D              crossline     crossline     primary
        2D              cmp           cdp           primary
        2D              recst         grnlof        primary
        2D              shot          ep            both
        2D              cdpidx        hcs           gather
        both            channel       tracr         both
        both            offset        offset        gather
        both            semblance     offset        gather
        both            rotationangle offset        gather
        both            angle * 100   tatyp         gather
        both            p             afils         gather
)";

// The raw literal opens with a line break, so the text starts with an empty line that sets it off
// from the group heading. The first piece is wrapped in std::string because two string literals
// cannot be joined with +. Two of the joins fall inside a sentence, after "zemio " and after
// "10/10, ": those printed lines end in a blank, which sits before a closing delimiter here
// instead of at the end of a source line. An editor that strips trailing blanks would break the
// comparison.
inline const std::string READ_SELFDOC = std::string(R"(
        zemio queries are comprised of one or more elements separated by
        a plus (+) sign.  Each element is a header field and one or more
        ranges.  Results are sorted in the order provided.
        
        Ranges are a "start" value, plus optionally "end" and "increment"
        values.  An increment specified with square brackets [n] requests
        every nth trace.  An increment in parentheses (n) requests n traces,
        as evenly distributed within the range as possible.  Asterisk * may
        be substituted for start, end, or the entire range, which will return
        the maximum number of traces.
        
        Queries may only include indexed fields, or the special arbline query.
        To see which fields are indexed in a particular volume, see "zemio )") + R"(
        summary".  If an indexed field is not specified, it is treated as if
        it had been specified at the end of the query, with a range of *
        
        The following dimensions may be indexed in a particular volume and
        will be listed in the output of "zemio summary":
        
)" + DIMENSION_TABLE + R"(        
        To request an arbline, use the query field "AL" followed by at
        least two inline/crossline points.
        
        The arbline's points lie at equal distances along it: x metres apart
        with [x] after the last point, else the subgrid's diagonal step
        sqrt(il_inc^2 + cl_inc^2).  Distances are measured with il_spacing=
        and cl_spacing= (metres between adjacent inlines and crosslines),
        which an arbline requires.  A line of length L gets round(L / x) + 1
        points, numbered from 1 as crosslines of inline 1; the last one is the
        line's last point.  Each point's trace is interpolated from the four
        traces around it; a point outside the subgrid or next to a missing
        trace gets a trace of NaN samples.  With 3d_arbline the traces around
        the points are returned themselves, each once, and missing ones are
        skipped (or padded with pad_query).
        
        Arbline queries may optionally specify a 4th-dimension range, if
        indexed in the volume, and a time or depth range.  No other query
        elements are permitted.
        
        Example queries:
        
        il:10-16[2],30+cl:5
        
        Retrieve traces with inlines 10, 12, 14, 16 and 30 on crossline 5.
        Results will be ordered by inline value.
        
        cl:*[2]+il:*(5)
        
        For every second crossline in the entire volume, attempt to retrieve 5
        traces evenly-spaced along the inline dimension.  Note that not all
        points may be returned: if the volume does not include a trace at a
        requested point, it will be skipped.
        
        Results will be ordered by crossline value, then inline.
        
        off:2,10+il:1-5
        
        Retrieve all traces with offset value of 2 or 10, inline value
        between 1 and 5.  Because crossline was not specified, it is assumed
        to be * and will be sorted last.
        Results will be ordered by offset then inline then crossline.
        
        al:10/10,30/60,20/80,40/100+channel:5-10
        
        Retrieve an arbline defined by the inline/crossline points 10/10, )" + R"(
        30/60, 20/80, and 40/100 for channels 5-10.  Results will be sorted by
        arbline point, then channel.
        
        type=segy writes the answer as a SEG-Y file instead of SU traces: a
        textual header naming the volume, the query and the date, a binary
        header with the sample count and interval of the answer, and the
        traces big-endian with IEEE float samples, inline at byte 189 and
        crossline at byte 193.
        
)";

// Same frame as the read text: a leading line break, prose, then the shared table. The closing
// line of eight blanks is written as an ordinary literal, so its blanks stay visible and survive
// whitespace clean-up.
inline const std::string WRITE_SELFDOC = R"(
        When writing a zemio volume, you must provide the dimensions on
        which to index.  The "primary" dimensions are given in the subgrid=
        parameter, and the gather dimensions in the 4thd= parameter.
        
        type=segy reads a SEG-Y file instead of SU traces; its byte order
        and sample format come from its binary header.  The volume is an
        ordinary one: reading it needs no option.

        The following dimensions are allowed:
        
)" + DIMENSION_TABLE + "        \n";

// Descriptions start four blanks after the widest entry. Here that is "output_file=PATH" with 16
// characters, so they begin at 20 and "file=PATH" is padded with 11 blanks. A longer entry would
// move the whole column. Read also accepts names that are not listed here, such as input_file= and
// checksums=.
inline const std::string READ_ENTRIES = R"(        file=PATH           required
        output_file=PATH    optional (default: stdout)
        query=...           required
        line=NAME           line name (required for 2D volumes)
        interactive=...     interactive mode protocol version
        full_headers        read full headers for a time/depth-slice query
        no_headers          write only sample values, no headers
        pad_query           if a trace is missing, pad with NANs
        tile_cache=MB       override tile cache size (with caution)
        il_spacing=m        inline spacing in meters
        cl_spacing=m        crossline spacing in meters
        3d_arbline          read a 3D arbline of nearby points
        type=su             output trace format (su, segy)
)";

// "invalid=ignore/strict" is 21 characters wide and puts the descriptions at 25. Several
// placeholders show a default instead of a kind of value: sample_size=16, dct_snr_target=60 and
// type=su match what the configuration holds when the option is absent, so a changed default has
// to be changed here too.
inline const std::string WRITE_ENTRIES = R"(        file=PATH                required
        survey=PATH              required
        subgrid=NAME             subgrid name (req'd for 3D; optional for 2D)
        line=NAME                2D line name (required for 2D volumes)
        4thD=NAME                4thD name
        bin_count=COUNT          max number of traces at each indexed location
        optimise_gathers         store gathers together in a tile
        sample_size=16           output volume sample size in bits (8, 16, 32)
        compression=NONE         trace compression method (dct, zlib)
        dct_snr_target=60        approximate per-brick SNR target
        endian=little            endian for input traces
        tile_size=# or IL,CL     override tile size algorithm (with caution)
        file_size=MEGABYTES      override max output file size (with caution)
        tile_cache=MB            override tile cache size (with caution)
        samples_per_brick        override samples per brick (with caution)
        fix_invalid_samples      convert -999.25 samples to NaN (SU only)
        invalid=ignore/strict    how to handle invalid traces
        no_headers               don't write any headers to disk
        time                     this data's vertical dimension is time
        depth                    this data's vertical dimension is depth
        type=su                  input trace format (su, segy)
)";

// The widest visible entry, "4thD_name=NAME", has 14 characters, yet the descriptions start at 19
// and not at 18. Entries hidden from the help still count towards the width, so one of 15
// characters sets this column.
inline const std::string ANALYSE_ENTRIES = R"(        survey=PATH        write a survey file
        subgrid=NAME       subgrid name in the output grid file (3D volumes)
        line=NAME          line name in the output grid file (2D volumes)
        fold_map=PATH      write a fold map
        4thD=FIELD         optional fourth dimension to analyse
        4thD_name=NAME     4thD name in the output grid file
        endian=little      endian for input traces
        type=su            input trace format (su, segy)
)";

// The column is at 25, as in the write group, because "invalid=ignore/strict" is the widest entry
// here too.
inline const std::string UPDATE_ENTRIES = R"(        file=PATH                required
        line=NAME                line name (required for 2D volumes)
        tile_cache=MB            override tile cache size (with caution)
        endian=little            endian for input traces
        invalid=ignore/strict    how to handle invalid traces
        type=su                  input trace format (su, segy)
)";

// "input_files=f1,f2,f3,..." is 24 characters wide, so descriptions begin at 28 and
// "output_file=PATH" gets 12 blanks.
inline const std::string MERGE_ENTRIES = R"(        input_files=f1,f2,f3,...    comma-separated list
        output_file=PATH            required
)";

// The visible entries are at most 9 characters wide, but a hidden one of 15 still pushes the
// descriptions to 19.
inline const std::string SUMMARY_ENTRIES = R"(        file=PATH          required
        line=NAME          line name (required for 2D volumes)
        csv                print summary as comma-separated values
)";

// These two lines also open the summary group; they are a separate copy, so a reworded line= has
// to be changed in each group that shows it.
inline const std::string MD_LIST_ENTRIES = R"(        file=PATH          required
        line=NAME          line name (required for 2D volumes)
)";

// "delete" takes no value and therefore has no "=" part. The order of the lines is part of the
// expected text.
inline const std::string MD_SET_ENTRIES = R"(        file=PATH          required
        key=NAME           required
        delete             delete this key
        line=NAME          line name (required for 2D volumes)
)";

// The md_set entries without "delete", at the same column 19.
inline const std::string MD_GET_ENTRIES = R"(        file=PATH          required
        key=NAME           required
        line=NAME          line name (required for 2D volumes)
)";

// One mode group: heading, long help text, options, blank line.
inline std::string mode_group(const std::string &name, const std::string &entries,
                              const std::string &long_help = "") {
  // The long help goes between the heading and the options. `entries` ends with its own line
  // break, so the final one here yields the blank line that separates groups. `name` is printed as
  // given: a user who typed "REAd" sees that spelling in the heading.
  return "    Options for mode \"" + name + "\"\n" + long_help + entries + "\n";
}

// What "zemio", "zemio help" and an unknown mode print.
inline const std::string FULL_HELP =
    PREAMBLE + MAIN_GROUP + mode_group("read", READ_ENTRIES) + mode_group("write", WRITE_ENTRIES) +
    mode_group("analyse", ANALYSE_ENTRIES) + mode_group("update", UPDATE_ENTRIES) +
    mode_group("merge", MERGE_ENTRIES) + mode_group("summary", SUMMARY_ENTRIES) +
    mode_group("md_list", MD_LIST_ENTRIES) + mode_group("md_set", MD_SET_ENTRIES) +
    mode_group("md_get", MD_GET_ENTRIES);

// What usage() prints for `message` in a mode whose group is `group`.
inline std::string usage_text(const std::string &message, const std::string &group) {
  // The prefix "zemio: Error: " has a colon after the program name, unlike the "zemio Error: " of
  // a fatal error. One line break is added after the message, so a blank line appears before the
  // version line only when the message ends with a line break of its own.
  return "zemio: Error: " + message + "\n" + PREAMBLE + MAIN_GROUP + group;
}

}  // namespace zemio::expected
