#!/usr/bin/env bash
# Prepares nginx to serve a product server tree over https on 127.0.0.1, with a
# certificate authority of its own, the way a publisher serves a static tree:
#
#   tools/nginx_tls.sh DIR TREE HOST PORT [WRONG_HOST_PORT EXPIRED_PORT UNKNOWN_CA_PORT PLAIN_PORT]
#
# writes into DIR:
#   ca.pem             the authority installers must trust (bind it over the system bundle)
#   hosts              an /etc/hosts that names HOST as 127.0.0.1
#   nginx.conf         a configuration for `nginx -p DIR -c DIR/nginx.conf -e DIR/error.log`
#   hits.jsonl         (by nginx) one JSON line per counter hit on /ds/c/c.php
#   plain-access.log   (by nginx) the requests that reached the plain-http server
#
# PORT serves TREE as https://HOST:PORT with a valid certificate. The optional
# ports serve the same tree with a certificate for another host name, with an
# expired certificate, with a certificate of an authority nobody trusts, and
# over plain http; under https://HOST:PORT/to-http/... every request is
# redirected to the plain-http server. Nothing outside DIR is touched.
set -euo pipefail

if [ $# -ne 4 ] && [ $# -ne 8 ]; then
    echo "usage: $0 DIR TREE HOST PORT [WRONG_HOST_PORT EXPIRED_PORT UNKNOWN_CA_PORT PLAIN_PORT]" >&2
    exit 2
fi
dir=$(realpath -m "$1")
tree=$(realpath "$2")
host=$3
port=$4
wrong_port=${5:-}
expired_port=${6:-}
unknown_port=${7:-}
plain_port=${8:-}

mkdir -p "$dir/tmp" "$dir/certs"
certs=$dir/certs
quiet() { "$@" >"$certs/openssl.log" 2>&1 || { cat "$certs/openssl.log" >&2; exit 1; }; }

# An authority: key and self-signed certificate.
make_ca() {
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
        -keyout "$certs/$1.key" -out "$certs/$1.pem" -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# A server certificate NAME for a host name, signed by an authority, valid
# from START to END (openssl ca dates, YYYYMMDDHHMMSSZ).
make_server_cert() {
    local name=$1 cn=$2 ca=$3 start=$4 end=$5
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$certs/$name.key" -out "$certs/$name.csr" -subj "/CN=$cn"
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$cn" >"$certs/$name.ext"
    local db=$certs/$ca.db
    mkdir -p "$db"
    [ -f "$db/index.txt" ] || : >"$db/index.txt"
    [ -f "$db/serial" ] || echo 1000 >"$db/serial"
    cat >"$db/ca.cnf" <<EOF
[ca]
default_ca = test_ca
[test_ca]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
EOF
    quiet openssl ca -batch -notext -config "$db/ca.cnf" -cert "$certs/$ca.pem" -keyfile "$certs/$ca.key" \
        -in "$certs/$name.csr" -out "$certs/$name.pem" -startdate "$start" -enddate "$end" \
        -extfile "$certs/$name.ext"
}

now=$(date -u +%Y%m%d%H%M%SZ)
in_a_month=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
make_ca ca "Vexil test authority"
cp "$certs/ca.pem" "$dir/ca.pem"
make_server_cert server "$host" ca "$now" "$in_a_month"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\t%s\n' "$host" >"$dir/hosts"

server_block() {  # PORT CERT [extra lines]
    cat <<EOF
    server {
        listen 127.0.0.1:$1 ssl;
        server_name $host;
        ssl_certificate     $certs/$2.pem;
        ssl_certificate_key $certs/$2.key;
        root $tree;
        location ~ /\\. { deny all; }
        location = /vexil/pc/v.js { default_type application/json; }
        location = /ds/c/c.php { access_log $dir/hits.jsonl vexil_hits; return 200; }
        location ~ ^/to-http(/.*)\$ { return 302 http://$host:${plain_port:-$1}\$1\$is_args\$args; }
$3
    }
EOF
}

{
    cat <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 128; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    client_max_body_size 64k;
    # One JSON line per counter hit: the counter of a static tree, at any scale.
    log_format vexil_hits escape=json
        '{"time":"\$time_iso8601","remote":"\$remote_addr","path":"\$uri","query":"\$args"}';
EOF
    server_block "$port" server ""
    if [ -n "$wrong_port" ]; then
        make_server_cert wrong-host "other.$host" ca "$now" "$in_a_month"
        make_server_cert expired "$host" ca 20200101000000Z 20200201000000Z
        make_ca unknown-ca "Nobody's authority"
        make_server_cert unknown "$host" unknown-ca "$now" "$in_a_month"
        server_block "$wrong_port" wrong-host ""
        server_block "$expired_port" expired ""
        server_block "$unknown_port" unknown ""
        cat <<EOF
    server {
        listen 127.0.0.1:$plain_port;
        root $tree;
        access_log $dir/plain-access.log;
    }
EOF
    fi
    echo "}"
} >"$dir/nginx.conf"
