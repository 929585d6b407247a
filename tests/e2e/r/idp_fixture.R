# The identity-provider scripts' shared set-up, sourced after their skip check (it needs the
# emulator program and openssl): test keys in a temporary `dir`, the local OpenID Connect provider
# (over http and https, client "vellamar-client" with a secret and one user) and the emulator that
# trusts it, both stopped by `finish()`; `connect(...)` logs on with extra fields and returns the
# error text or NULL.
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
