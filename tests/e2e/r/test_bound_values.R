# Bound values from R through .C (by-reference family, little-endian buffers) against the
# emulator's tables: every type filled from every kind the family sends and read back, forced
# types, deferral above 32,000 bytes, refused values and bad bind buffers.
source("vellamar_host.R")
source("table_host.R")
vm_load()

gw <- gw_start()
con <- table_connect(gw$port)

typed <- function(tag, text) list(tag = tag, text = text)
# Column, type, a value per kind the family sends and what each reads back as.
columns <- list(
  list("ci", "INTEGER", list("7", 7L, 7), list(7L, 7L, 7L)),
  list("cb", "BIGINT", list("-9000000000", typed("L", "1099511627776"), 3), list("-9000000000", "1099511627776", "3")),
  list("cs", "SMALLINT", list("-300", 300L, typed("L", "12")), list(-300L, 300L, 12L)),
  list("ct", "BYTEINT", list("-5", 5L, typed("M", "100")), list(-5L, 5L, 100L)),
  list("cd", "DECIMAL(12,2)", list("-12.34", 5L, typed("M", "9999999999.99")), list("-12.34", "5.00", "9999999999.99")),
  list("cn", "NUMBER", list("3.14159", -2.5, typed("M", "-0.000001")), list("3.14159", "-2.5", "-.000001")),
  list("cf", "FLOAT", list("2.5", -1.25e-300, 3L), list(2.5, -1.25e-300, 3)),
  list("cc", "CHAR(5)", list("ab", "h\u00e9", "abcde"), list("ab   ", "h\u00e9  ", "abcde")),
  list("cv", "VARCHAR(20)", list("h\u00e9llo", "", 42L), list("h\u00e9llo", "", "42")),
  list("cy", "VARBYTE(10)", list(as.raw(c(0, 255, 16)), raw(0), as.raw(rep(127, 10))),
       list(as.raw(c(0, 255, 16)), raw(0), as.raw(rep(127, 10)))),
  list("ca", "DATE", list("2024-02-29", typed("U", "1900-01-01"), typed("U", "9999-12-31")),
       list("2024-02-29", "1900-01-01", "9999-12-31")),
  list("cm", "TIME(3)", list("12:34:56.789", typed("V", "00:00:00.000"), typed("V", "23:59:59.999")),
       list("12:34:56.789", "00:00:00.000", "23:59:59.999")),
  list("cp", "TIMESTAMP(6)", list("2024-01-02 03:04:05.123456", typed("X", "1999-12-31 23:59:59.999999"),
                                  typed("X", "2000-02-29 00:00:00.000000")),
       list("2024-01-02 03:04:05.123456", "1999-12-31 23:59:59.999999", "2000-02-29 00:00:00.000000")),
  list("cw", "TIME(0) WITH TIME ZONE", list("12:34:56+05:30", typed("W", "00:00:01-11:00"), typed("W", "23:00:00+00:00")),
       list("12:34:56+05:30", "00:00:01-11:00", "23:00:00+00:00")),
  list("cz", "TIMESTAMP(0) WITH TIME ZONE", list("2024-01-02 03:04:05-08:00", typed("Y", "2024-06-30 23:59:59+14:00"),
                                                 typed("Y", "1970-01-01 00:00:00+00:00")),
       list("2024-01-02 03:04:05-08:00", "2024-06-30 23:59:59+14:00", "1970-01-01 00:00:00+00:00")),
  list("ciy", "INTERVAL YEAR(2)", list(" 12", "-99", "  0"), list(" 12", "-99", "  0")),
  list("cis", "INTERVAL DAY(2) TO SECOND(2)", list(" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00"),
       list(" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00")),
  list("cl", "CLOB", list(strrep("x", 100), strrep("\u00fc", 50), ""), list(strrep("x", 100), strrep("\u00fc", 50), "")),
  list("co", "BLOB", list(as.raw(rep(1, 100)), as.raw(0:255), raw(0)), list(as.raw(rep(1, 100)), as.raw(0:255), raw(0))),
  list("cj", "JSON(1000)", list('{"a":1}', "[1,2,3]", '"\u00e9"'), list('{"a":1}', "[1,2,3]", '"\u00e9"')),
  list("cx", "XML", list("<a/>", "<b x='1'>t</b>", "<c/>"), list("<a/>", "<b x='1'>t</b>", "<c/>"))
)

run(paste0("CREATE TABLE alltypes (id INTEGER, ",
           paste(vapply(columns, function(c) paste(c[[1]], c[[2]]), ""), collapse = ", "), ")"))
markers <- paste(rep("?", length(columns) + 1), collapse = ", ")
for (k in 1:3) run(sprintf("INSERT INTO alltypes VALUES (%s)", markers), c(list(k), lapply(columns, function(c) c[[3]][[k]])))
run(sprintf("INSERT INTO alltypes VALUES (%s)", markers), c(list(4L), rep(list(NULL), length(columns))))
got <- select("SELECT * FROM alltypes ORDER BY id")
check(length(got) == 4, "four rows")
for (k in 1:3) {
  for (i in seq_along(columns)) {
    want <- columns[[i]][[4]][[k]]
    check(identical(got[[k]][[i + 1]], want), sprintf("%s kind %d: %s", columns[[i]][[1]], k, format(got[[k]][[i + 1]])))
  }
}
for (i in seq_along(columns)) check(is.null(got[[4]][[i + 1]]), paste("NULL in", columns[[i]][[1]]))

# Forced types.
run("CREATE TABLE forced (c CHAR(5), d DECIMAL(10,2), t TIME(3), z TIMESTAMP(6) WITH TIME ZONE, i INTERVAL DAY(2) TO SECOND(3), l CLOB)")
run(paste0("{fn VELLAMAR_PARAMETER(1, CHAR(5))}{fn VELLAMAR_PARAMETER(2, DECIMAL(10,2))}{fn VELLAMAR_PARAMETER(3, TIME(3))}",
           "{fn VELLAMAR_PARAMETER(4, TIMESTAMP(6) WITH TIME ZONE)}{fn VELLAMAR_PARAMETER(5, INTERVAL DAY(2) TO SECOND(3))}",
           "{fn VELLAMAR_PARAMETER(6, DATASET STORAGE FORMAT CSV)}INSERT INTO forced VALUES (?, ?, ?, ?, ?, ?)"),
    list("abcd\u00e9fg", "1.5", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456", "a,b\n"))
check(identical(select("SELECT * FROM forced")[[1]],
                list("abcd ", "1.50", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456", "a,b\n")),
      "forced types")

# Deferral above 32,000 bytes.
run("CREATE TABLE lobs (id INTEGER, c CLOB)")
before <- length(gw_listing("elicited"))
run("INSERT INTO lobs VALUES (?, ?)", list(1L, strrep("a", 32000)))
check(length(gw_listing("elicited")) == before, "32,000 bytes inline")
run("INSERT INTO lobs VALUES (?, ?)", list(2L, strrep("b", 32001)))
lobs <- gw_listing("elicited")
check(length(lobs) == before + 1 && grepl("kind=lob .*size=32001 .*complete=1", lobs[before + 1]), "32,001 bytes elicited")
got <- select("SELECT c FROM lobs ORDER BY id")
check(identical(got[[1]][[1]], strrep("a", 32000)) && identical(got[[2]][[1]], strrep("b", 32001)), "LOBs read back")

# Refused values reach R with their texts and send nothing.
refused <- list(
  list("INSERT INTO lobs (c) VALUES (?)", list(typed("M", "abc")), "Parameter 1 is an invalid value"),
  list("{fn VELLAMAR_PARAMETER(1, INTEGER)}INSERT INTO lobs (id) VALUES (?)", list(5L),
       "Parameter 1 INTEGER value must be int64 not int32"),
  list("{fn VELLAMAR_PARAMETER(1, SMALLINT)}INSERT INTO lobs (id) VALUES (?)", list(typed("L", "70000")),
       "Parameter 1 is an invalid value"),
  list("{fn VELLAMAR_PARAMETER(1, FLOAT)}INSERT INTO lobs (id) VALUES (?)", list(1.5),
       "Parameter 1 FLOAT value must be string not float64")
)
for (r in refused) {
  received <- gw_received()
  q <- execute(r[[1]], encode_row(r[[2]]))
  check(!is.null(q$error) && driver_message(q$error) == r[[3]], paste(r[[3]], "got", q$error))
  check(gw_received() == received, paste(r[[3]], "reached the emulator"))
}

# Bad bind buffers: a count shorter than the buffer, a tag without a kind, a 64-bit integer text
# that is no number, fewer values than markers.
good <- encode_row(list(3L, "ok"))
q <- execute("INSERT INTO lobs VALUES (?, ?)", good, length(good) - 4)
check(!is.null(q$error) && grepl("cut short", q$error), "count shorter than the buffer")
q <- execute("INSERT INTO lobs VALUES (?, ?)", c(encode_value(3L), charToRaw("QZZ")))
check(!is.null(q$error) && grepl("unrecognized bind type", q$error), "unknown tag")
q <- execute("INSERT INTO lobs VALUES (?, ?)", encode_row(list(typed("L", "12x"), "ok")))
check(!is.null(q$error) && grepl("is not a 64-bit integer", q$error), "64-bit integer text")
q <- execute("INSERT INTO lobs VALUES (?, ?)", encode_row(list(3L)))
check(!is.null(q$error) && grepl("[Vellamar Database] [Error", q$error, fixed = TRUE), "too few values")
run("INSERT INTO lobs VALUES (?, ?)", list(3L, "ok"))
check(identical(select("SELECT c FROM lobs WHERE id = 3"), list(list("ok"))), "usable after bad input")

table_finish()
cat("bound values passed\n")
