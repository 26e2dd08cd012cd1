# The vellorin image with a HEALTHCHECK, for `docker run`: the OCI image
# carries none, and `docker run --health-cmd` runs its command with
# /bin/sh, which the image does not have. So the exec form, in an image of
# your own:
#
#   docker build -t vellorin-healthcheck:0.1.0 - <vellorin-healthcheck.Dockerfile
#
# --healthcheck exits 1 when the service answers anything but 200, or
# nothing (--service gives 2, which Docker reserves).
ARG VELLORIN_IMAGE=localhost/vellorin:0.1.0
FROM ${VELLORIN_IMAGE}
HEALTHCHECK --interval=2s --timeout=6s --retries=2 CMD ["/usr/bin/vellorin-check", "--healthcheck"]
