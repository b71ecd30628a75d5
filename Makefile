EXTENSION = quarvel
EXTVERSION = 1.6

MODULE_big = quarvel
OBJS = src/quarvel.o src/cycle.o src/stateless.o src/trees.o src/treejson.o src/treeview.o src/pattern.o \
	src/match.o src/search.o src/programtext.o src/layout.o src/fingerprint.o src/rows.o \
	src/frontend.o src/recovery.o src/diagnostics.o src/normalise.o src/shingles.o src/similarity.o \
	src/shingleindex.o src/shinglegist.o src/similarpairs.o src/fragments.o \
	src/diff.o src/treediff.o src/reserve.o

# the install script of each version after the first is built from the
# first version's and the upgrade scripts up to it, so that each
# declaration is written once and a new install and an updated one declare
# the same.  Every version's is installed, the released ones too: a script
# an earlier release installed is replaced by its mended form (no built-in
# named without its schema), not left beside the new ones.  The first
# version's and the upgrade scripts are kept as they shipped, but for that
# mending.
UPGRADES = sql/$(EXTENSION)--1.0--1.1.sql sql/$(EXTENSION)--1.1--1.2.sql \
	sql/$(EXTENSION)--1.2--1.3.sql sql/$(EXTENSION)--1.3--1.4.sql \
	sql/$(EXTENSION)--1.4--1.5.sql sql/$(EXTENSION)--1.5--1.6.sql
DATA_built = $(foreach u,$(UPGRADES),sql/$(EXTENSION)--$(lastword $(subst --, ,$(basename $(u)))).sql)
DATA = sql/$(EXTENSION)--1.0.sql $(UPGRADES)
EXTRA_CLEAN = src/lexer.cpp src/grammar.cpp src/grammar.hpp src/grammar.xml src/recovery.cpp src/recovery.hpp \
	src/recovery-grammar.y src/recovery.xml src/states.cpp

TESTS = $(sort $(wildcard test/sql/*.sql))
# setup makes the helpers the other files use
REGRESS = setup $(filter-out setup,$(patsubst test/sql/%.sql,%,$(TESTS)))
# REGRESS_OUTDIR: where pg_regress writes results/ and regression.diffs
# (default: the tree), so that runs against several clusters can overlap
REGRESS_OPTS = --inputdir=test --load-extension=$(EXTENSION) \
	$(if $(REGRESS_OUTDIR),--outputdir=$(REGRESS_OUTDIR))

PG_CONFIG ?= pg_config

# The module exports only what the server looks up: the magic block,
# _PG_init, the pg_finfo_* records and the SQL functions.  Everything else, the scanner's
# and the parser's globals included, stays private to the module: hidden by
# default, and kept out of the dynamic symbol table by a version script
# (src/exports.map, below) at every optimisation level.
PG_CPPFLAGS = -I$(srcdir)/src -isystem $(shell $(PG_CONFIG) --includedir-server) \
	'-DPGDLLEXPORT=__attribute__((visibility("default")))'
PG_CXXFLAGS = -std=c++17 -Wall -Wextra -fvisibility=hidden
SHLIB_LINK += -lstdc++

# make SANITIZE=address: the module built with AddressSanitizer, without the
# JIT bitcode (doc/reliability.md, scripts/asan.sh)
ifeq ($(SANITIZE),address)
override with_llvm = no
endif

# make CHECK_ROWS=1: every row the module lays out itself is compared byte
# for byte with the one heap_form_tuple forms (scripts/check-rows.sh)
ifeq ($(CHECK_ROWS),1)
override with_llvm = no
PG_CPPFLAGS += -DQUARVEL_CHECK_ROWS
endif

PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

ifeq ($(SANITIZE),address)
override CFLAGS += -fsanitize=address -fno-omit-frame-pointer -O1
override CXXFLAGS += -fsanitize=address -fno-omit-frame-pointer -O1
SHLIB_LINK += -fsanitize=address
endif

# The version script: global are the magic block, _PG_init, and each SQL
# function with its pg_finfo_ record, found by their records in the
# objects; local is everything else, also what the compiler emits with
# default visibility whatever the flags (the C++ library's template code
# that an unoptimised build does not inline)
src/exports.map: $(OBJS)
	{ echo '{'; echo '  global: Pg_magic_func; _PG_init;'; \
	  nm -g --defined-only $(OBJS) | sed -n 's/^[0-9a-f]* T pg_finfo_\([A-Za-z0-9_]*\)$$/    pg_finfo_\1; \1;/p' | sort -u; \
	  echo '  local: *;'; echo '};'; } >$@.new && mv $@.new $@

$(shlib): src/exports.map
SHLIB_LINK += -Wl,--version-script=src/exports.map
EXTRA_CLEAN += src/exports.map

# clang emits the JIT bitcode and defaults to an older C++
BITCODE_CXXFLAGS += -std=c++17 -fvisibility=hidden

RE2C = re2c
BISON = bison

# sql/quarvel--V.sql: the first version's script, then each upgrade script's
# statements (without its two header lines) up to the one that ends at V
$(DATA_built): sql/$(EXTENSION)--%.sql: sql/$(EXTENSION)--1.0.sql $(UPGRADES)
	cp sql/$(EXTENSION)--1.0.sql $@
	for u in $(UPGRADES); do sed '1,2d' $$u; case $$u in *--$*.sql) break;; esac; done >>$@

src/grammar.cpp src/grammar.hpp src/grammar.xml &: src/grammar.y
	@command -v $(BISON) >/dev/null || { echo "bison is required to build quarvel (apt-get install bison)" >&2; exit 1; }
	$(BISON) -Wall -d --xml=src/grammar.xml -o src/grammar.cpp $<

# the recovering parse of parse_diagnostics, a parser of its own (prefix dg):
# the rules of grammar.y with the error rules of recovery.y, and a check
# that the two parsers' rules differ by those alone
src/recovery-grammar.y: src/recovery.y src/grammar.y src/derive-recovery.pl
	$(PERL) src/derive-recovery.pl src/grammar.y src/recovery.y >$@.new && mv $@.new $@

src/recovery.cpp src/recovery.hpp &: src/recovery-grammar.y src/grammar.xml src/check-grammars.pl
	@command -v $(BISON) >/dev/null || { echo "bison is required to build quarvel (apt-get install bison)" >&2; exit 1; }
	$(BISON) -Wall -d --xml=src/recovery.xml -o src/recovery.cpp $<
	$(PERL) src/check-grammars.pl src/grammar.xml src/recovery.xml || { rm -f src/recovery.cpp src/recovery.hpp; exit 1; }

# the front end's parser with its states as code, from bison's report of
# grammar.y and the table-driven parser bison wrote (src/states.pl)
src/states.cpp: src/grammar.xml src/grammar.cpp src/states.pl
	$(PERL) src/states.pl src/grammar.xml src/grammar.cpp >$@.new && mv $@.new $@

src/lexer.cpp: src/lexer.re
	@command -v $(RE2C) >/dev/null || { echo "re2c is required to build quarvel (apt-get install re2c)" >&2; exit 1; }
	$(RE2C) -W -Werror -o $@ $<

# the node store, the scanner and the parser are compiled in one unit, frontend.cpp
src/frontend.o src/frontend.bc: src/nodestore.cpp src/lexer.cpp src/grammar.cpp src/states.cpp

# the token codes and the parser's value type come from the grammar's header
$(OBJS) $(OBJS:.o=.bc): src/grammar.hpp src/recovery.hpp src/frontend.h src/rows.h src/search.h src/settings.h \
	src/trees.h src/treeview.h src/treediff.h \
	src/programtext.h

# quarvel-tree: the command-line client that prints a program's tree
# (client/, plain C++ linked with libpq; not installed)
CLIENT_CXXFLAGS = -std=c++17 -Wall -Wextra -O2 -g
EXTRA_CLEAN += quarvel-tree client/explorer-page.h
CLIENT_SOURCES = client/quarvel-tree.cpp client/options.cpp client/files.cpp client/tree.cpp \
	client/matches.cpp client/text.cpp client/explorer.cpp client/common.cpp client/similar.cpp \
	client/lint.cpp client/diff.cpp

all: quarvel-tree

quarvel-tree: $(CLIENT_SOURCES) client/common.h client/options.h client/files.h client/printers.h \
	client/explorer.h client/similar.h client/lint.h client/diff.h client/explorer-page.h
	$(CXX) $(CLIENT_CXXFLAGS) -Iclient -I$(shell $(PG_CONFIG) --includedir) -o $@ $(CLIENT_SOURCES) \
		-L$(shell $(PG_CONFIG) --libdir) -lpq

# the explorer page (--format=html) and its self-test (--selftest), compiled
# in as two raw string literals
client/explorer-page.h: client/explorer.html client/explorer-selftest.js
	@! grep -q ')QUARVEL_PAGE"' $^ || { echo "$^: the literal's end mark is in a file" >&2; exit 1; }
	{ printf '/* generated from %s */\nstatic const char explorerTemplate[] = R"QUARVEL_PAGE(' $<; \
	  cat $<; printf ')QUARVEL_PAGE";\nstatic const char explorerSelftest[] = R"QUARVEL_PAGE('; \
	  cat client/explorer-selftest.js; printf ')QUARVEL_PAGE";\n'; } >$@
