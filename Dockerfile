# syntax=docker/dockerfile:1
# Build stage: the project's own build scripts.
FROM debian:bookworm AS build
WORKDIR /src
COPY . .
ARG VARNEL_MAINTENANCE_HOST=maintenance.example.com
RUN scripts/install-deps && scripts/build -DVARNEL_TESTS=OFF -DVARNEL_MAINTENANCE_HOST="$VARNEL_MAINTENANCE_HOST"

# Runtime stage: the binary, ODBC and FreeTDS, nothing else.
FROM debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends unixodbc tdsodbc libidn2-0 libdeflate0 libsystemd0 libssl3 \
 && (odbcinst -q -d -n FreeTDS >/dev/null 2>&1 || odbcinst -i -d -f /usr/share/tdsodbc/odbcinst.ini) \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --home-dir /var/lib/varnel --create-home --shell /usr/sbin/nologin varnel \
 && mkdir -p /var/lib/varnel/config && chown varnel:varnel /var/lib/varnel/config
COPY --from=build /src/build/varnel /usr/local/bin/varnel
USER varnel
WORKDIR /var/lib/varnel
VOLUME ["/var/lib/varnel/config"]
EXPOSE 9001 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/varnel"]
