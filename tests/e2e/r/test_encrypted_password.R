# Passwords given as encrypted-password references, from R (.C) against the emulator: logons with
# the CBC, CFB and OFB fixture pairs of tests/data/encrypted_password, and the texts of a failing
# reference and of a tampered pair.
source("vellamar_host.R")

gateway <- Sys.getenv("VELLAMAR_GATEWAY")
if (gateway == "") {
  cat("skipped: needs the emulator program\n")
  quit(status = 0)
}
vm_load()

data_dir <- normalizePath(file.path("..", "..", "data", "encrypted_password"))
key_file <- function(name) file.path(data_dir, paste0(name, ".key.properties"))
password_file <- function(name) file.path(data_dir, paste0(name, ".password.properties"))
reference <- function(name, password = password_file(name)) {
  sprintf("ENCRYPTED_PASSWORD(file:%s,file:%s)", key_file(name), password)
}

work <- tempfile()
dir.create(work)
emulator <- vm_pipe_gateway(gateway)
feed <- emulator$feed
port_file <- emulator$port_file
port <- emulator$port
finish <- function() {
  close(feed)
  unlink(port_file)
  unlink(work, recursive = TRUE)
}
if (!nzchar(port)) { finish(); stop("the emulator did not start") }

check <- function(cond, what) if (!cond) { finish(); stop(what) }

# JSON text of one string value: backslashes and double quotes escaped.
json_text <- function(s) paste0('"', gsub('"', '\\"', gsub("\\", "\\\\", s, fixed = TRUE), fixed = TRUE), '"')

# Opens and closes a connection; the error text or NULL.
logon <- function(password) {
  params <- sprintf('{"host":"127.0.0.1","cop":"false","sslmode":"DISABLE","dbs_port":"%s","logon_timeout":"20","user":"guest","password":%s}',
                    port, json_text(password))
  res <- .C("rlibCreateConnection", u64_raw(0), as.character("r-e2e"), as.character(params),
            errCount = integer(1), errPtr = raw(8), handle = raw(8))
  text <- vm_take_text(res$errCount, res$errPtr)
  if (is.null(text)) {
    closed <- .C("rlibCloseConnection", u64_raw(0), res$handle, errCount = integer(1), errPtr = raw(8))
    check(closed$errCount == 0L, paste("close failed:", vm_take_text(closed$errCount, closed$errPtr)))
  }
  text
}

for (mode in c("cbc", "cfb", "ofb")) {
  err <- logon(reference(mode))
  check(is.null(err), paste("logon with", mode, "failed:", err))
}

err <- logon("ENCRYPTED_PASSWORD(file:/a,file:/b,file:/c)")
check(grepl("[Vellamar SQL Driver] The encrypted password string contains 3 resource name(s), but must contain 2 resource names",
            err, fixed = TRUE), paste("unexpected:", err))

# One hexadecimal digit of the ciphertext changed: the hash no longer matches.
lines <- readLines(password_file("ofb"))
at <- grep("^password", lines)
digits <- sub("^password = ", "", lines[at])
first <- substr(digits, 1, 1)
substr(digits, 1, 1) <- if (first == "0") "1" else "0"
lines[at] <- paste0("password = ", digits)
tampered <- file.path(work, "tampered.password.properties")
writeLines(lines, tampered)
err <- logon(reference("ofb", tampered))
want <- sprintf("[Vellamar SQL Driver] Hash mismatch indicates possible tampering with file %s and/or file %s", key_file("ofb"), tampered)
check(grepl(want, err, fixed = TRUE), paste("unexpected:", err))
check(!grepl("please", err, fixed = TRUE), "the error shows the password")

finish()
cat("ok\n")
