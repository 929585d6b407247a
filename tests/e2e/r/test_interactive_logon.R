# Device-code and browser logons from R through .C (by-reference family) against the local OpenID
# Connect provider: CODE ends in a JWT logon after pending and slow_down and appends its
# instructions to a file; BROWSER ends in a JWT logon with curl as the browser; a browser timeout
# of 0 fails with 559.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

gateway_program <- Sys.getenv("VELLAMAR_GATEWAY")
if (!nzchar(gateway_program) || !nzchar(Sys.which("openssl")) || !nzchar(Sys.which("curl"))) {
  cat("skipped: needs the emulator program, the openssl command and curl\n")
  quit(status = 0)
}
Sys.unsetenv("LD_PRELOAD")
source_dir <- Sys.getenv("VELLAMAR_SOURCE", "../../..")
oidc <- file.path(source_dir, "testing", "oidc")
# The provider and the key maker need python3-cryptography, which the system's interpreter carries.
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"

dir <- tempfile("vellamar-idp-r-")
dir.create(dir)
keys_json <- system2(python, c(shQuote(file.path(oidc, "make_test_keys.py")), shQuote(dir)), stdout = TRUE)
json_text <- function(text, key) sub(sprintf('.*"%s": "([^"]*)".*', key), "\\1", text)
json_number <- function(text, key) as.integer(sub(sprintf('.*"%s": ([0-9]+).*', key), "\\1", text))
key <- function(name) json_text(keys_json, name)

client_id <- "vellamar-client"
secret <- "r secret&=+"
user <- "ruser"
password <- "r pass%word"
clients <- file.path(dir, "clients.json")
writeLines(sprintf('{"clients": {"%s": {"secret": "%s", "keys": []}}, "users": {"%s": "%s"}}', client_id, secret, user, password),
           clients)
provider_log <- file.path(dir, "provider.log")
invisible(file.create(provider_log))
public_key <- file.path(dir, "provider.pub.pem")

# Each program reads a pipe whose closing stops it and writes its first line to a file.
first_line <- function(path) {
  for (i in 1:1000) {
    if (file.exists(path)) {
      lines <- readLines(path, warn = FALSE)
      if (length(lines) > 0) return(lines[1])
    }
    Sys.sleep(0.02)
  }
  stop("no answer from a started program", call. = FALSE)
}
provider_out <- file.path(dir, "provider.out")
provider <- pipe(paste(python, shQuote(file.path(oidc, "oidc_provider.py")), "--clients", shQuote(clients), "--log",
                       shQuote(provider_log), "--public-key-out", shQuote(public_key), "--tls-cert", shQuote(key("idp_cert")),
                       "--tls-key", shQuote(key("idp_key")), ">", shQuote(provider_out)), open = "w")
ports <- first_line(provider_out)
metadata <- function(scheme, port) sprintf("%s://127.0.0.1:%d/s/ok", scheme, port)
gateway_out <- file.path(dir, "gateway.out")
gateway <- pipe(paste(shQuote(gateway_program), "--port 0 --address 127.0.0.1 --idp-url", metadata("http", json_number(ports, "http")),
                      "--idp-client-id", client_id, "--idp-issuer vellamar-test-idp --idp-audience vellamar-gateway --idp-key",
                      shQuote(public_key), ">", shQuote(gateway_out)), open = "w")
port <- first_line(gateway_out)

finish <- function() {
  close(gateway)
  close(provider)
  unlink(dir, recursive = TRUE)
}

connect <- function(...) {
  extra <- list(...)
  fields <- c(host = "127.0.0.1", cop = "false", sslmode = "DISABLE", dbs_port = port, logon_timeout = "30", sslca = key("ca"),
              unlist(extra))
  params <- paste0("{", paste(sprintf('"%s":"%s"', names(fields), fields), collapse = ","), "}")
  res <- .C("rlibCreateConnection", u64_raw(0), as.character("r-e2e"), as.character(params),
            errCount = integer(1), errPtr = raw(8), handle = raw(8))
  if (res$errCount != 0L) return(vm_take_text(res$errCount, res$errPtr))
  closed <- .C("rlibCloseConnection", u64_raw(0), res$handle, errCount = integer(1), errPtr = raw(8))
  vm_take_text(closed$errCount, closed$errPtr)
  NULL
}
log_lines <- function() readLines(provider_log, warn = FALSE)

tryCatch({
  instructions <- file.path(dir, "instructions.txt")
  err <- connect(logmech = "CODE", code_append_file = instructions)
  check(is.null(err), paste("CODE", err))
  polls <- grep('/s/ok/token"', log_lines(), value = TRUE, fixed = TRUE)
  outcomes <- sub('.*"outcome": "([^"]*)".*', "\\1", polls)
  check(identical(outcomes, c("authorization_pending", "slow_down", "issued")), paste(outcomes, collapse = " "))
  lines <- readLines(instructions)
  check(length(lines) == 8, "eight instruction lines")
  check(endsWith(lines[4], sprintf("   %s/activate?user_code=WDJB-MJHT", metadata("http", json_number(ports, "http")))), lines[4])

  err <- connect(logmech = "BROWSER", browser = "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER")
  check(is.null(err), paste("BROWSER", err))
  post <- tail(log_lines(), 1)
  check(grepl('"grant_type": ["authorization_code"]', post, fixed = TRUE), post)
  check(grepl('"outcome": "issued"', post, fixed = TRUE), post)

  err <- connect(logmech = "BROWSER", browser = "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER", browser_timeout = "0")
  check(grepl("[Error 559] Failed to accept HTTP request from browser", err, fixed = TRUE), err)
}, finally = finish())
cat("ok\n")
