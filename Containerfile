# tindrel as a hosted speaker-embedding service.
#
#   podman build -t tindrel .          (or: docker build -f Containerfile -t tindrel .)
#   podman run --read-only -p 8080:8080 -e SPEAKER_API_KEYS=... \
#     -v /srv/speaker/model:/opt/tindrel/model:ro \
#     -v /srv/speaker/runtime:/opt/tindrel/runtime:ro tindrel
#
# The model and the sherpa-onnx libraries are mounted, so one image serves any
# pinned model; the model directory may also hold silero_vad.onnx, the speech
# model /v1/diarize uses when present (README). To bake the libraries in instead, point RUNTIME_LIBS at a
# directory of the build context that holds them:
#   podman build --build-arg RUNTIME_LIBS=.deps/runtime -t tindrel .
# docs/deploy.md has the whole recipe.

# ---- build: the release binary from this source tree -----------------------
FROM debian:bookworm AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake ninja-build g++ pkg-config \
      libboost-dev libcurl4-openssl-dev libarchive-dev libssl-dev \
      libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# simdjson is compiled in from the sources scripts/setup.sh put in .deps/,
# so the build needs no download of its own.
COPY .deps/simdjson/ .deps/simdjson/
COPY CMakeLists.txt ./
COPY cmake/ cmake/
COPY src/ src/
COPY ui/ ui/
COPY docs/scores.md docs/scores.md
COPY docs/openapi.json docs/openapi.json
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_TESTS=OFF \
 && cmake --build build --target tindrel \
 && strip build/tindrel

# ---- runtime: the binary and what it loads at run time ---------------------
FROM debian:bookworm
# libcurl is opened by the health command (the image's own health check);
# FFmpeg's libraries by requests with convert=1.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libcurl4 \
      libavformat59 libavcodec59 libavutil57 libswresample4 \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/debconf/*-old \
      /var/log/apt /var/log/dpkg.log \
 && useradd --system --uid 10001 --user-group --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin tindrel
ARG RUNTIME_LIBS=deploy/container/runtime
COPY ${RUNTIME_LIBS}/ /opt/tindrel/runtime/
COPY deploy/container/entrypoint.sh /opt/tindrel/entrypoint.sh
COPY --from=build /src/build/tindrel /usr/local/bin/tindrel
# Every library the binary needs at start-up must be in this image.
RUN ! ldd /usr/local/bin/tindrel | grep 'not found'

ENV SPEAKER_MODEL_DIR=/opt/tindrel/model \
    SPEAKER_RUNTIME_DIR=/opt/tindrel/runtime
USER 10001:10001
EXPOSE 8080
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=30s --timeout=10s --start-period=60s --retries=3 \
  CMD ["tindrel", "health", "--url", "http://127.0.0.1:8080"]
ENTRYPOINT ["/opt/tindrel/entrypoint.sh"]
CMD ["serve", "--listen", ":8080"]
