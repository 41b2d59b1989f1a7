// Protocol bytes as database and web servers receive (or send) them, shared
// by the recogniser tests and the fuzz target's seed corpus.
#pragma once

#include <string>
#include <vector>

namespace sql_samples {

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back((char)c);
  return s;
}

// PostgreSQL simple query: 'Q', length 13 (itself + text), "select 1" NUL.
inline std::string pg_query() { return bytes({'Q', 0, 0, 0, 13}) + std::string("select 1\0", 9); }

// PostgreSQL start-up message of 41 bytes, protocol 3.0.
inline std::string pg_startup() {
  return bytes({0, 0, 0, 41, 0, 3, 0, 0}) + std::string("user\0alice\0database\0shop_sales1\0\0", 33);
}

// MySQL command payloads (the server reads the 4-byte header separately).
inline std::string mysql_use() { return bytes({3}) + "USE shop"; }
inline std::string mysql_select() { return bytes({3}) + "select 1"; }

// MySQL HandshakeResponse41 payload: capabilities, max packet, charset, 23
// filler bytes, user "root", a 20-byte password hash, database, plug-in.
inline std::string mysql_login() {
  std::string s = bytes({0x85, 0xa6, 0xff, 0x01, 0, 0, 0, 1, 0x21});
  s.append(23, '\0');
  s += std::string("root\0", 5);
  s += bytes({20});
  s += "PWHASHpwhashPWHASH12";
  s += std::string("shop\0mysql_native_password\0", 27);
  return s;
}

// MySQL replies (whole packets with header).
inline std::string mysql_ok3() { return bytes({0x07, 0, 0, 0x02, 0, 0x03, 0, 0x02, 0, 0, 0}); }
inline std::string mysql_ok10000() { return bytes({0x09, 0, 0, 0x01, 0, 0xfc, 0x10, 0x27, 0, 0x02, 0, 0, 0}); }
inline std::string mysql_eof() { return bytes({0x05, 0, 0, 0x05, 0xfe, 0, 0, 0x02, 0}); }
inline std::string mysql_err() {
  return bytes({0x17, 0, 0, 0x01, 0xff, 0x48, 0x04, '#', '4', '2', '0', '0', '0'}) + "No tables used";
}
inline std::string mysql_greeting() { return bytes({0x0b, 0, 0, 0x00, 0x0a}) + std::string("8.0.36\0abc", 10); }
inline std::string mysql_local_infile() { return bytes({0x07, 0, 0, 0x02, 0xfb}) + "/tmp/x"; }
// Column-count packet, one column definition, EOF: a result-set stream.
inline std::string mysql_result_set() {
  return bytes({0x01, 0, 0, 0x01, 0x01}) + bytes({0x03, 0, 0, 0x02, 'd', 'e', 'f'}) +
         bytes({0x05, 0, 0, 0x03, 0xfe, 0, 0, 0x02, 0});
}

// Oracle TNS connect packet (type 1) with its connect descriptor.
inline std::string ora_connect() {
  return bytes({0x00, 0x3a, 0, 0, 0x01, 0, 0, 0, 0x01, 0x3c, 0x01, 0x2c}) + "(DESCRIPTION=(CONNECT_DATA=(SID=orcl)))";
}
// Oracle TNS data packet (type 6) carrying a statement (function 0x5e).
inline std::string ora_statement() {
  return bytes({0x00, 0x40, 0, 0, 0x06, 0, 0, 0, 0, 0, 0x03, 0x5e, 0x11, 0x02}) +
         std::string("select * from dual\0", 19);
}
// Oracle authentication exchange (function 'v'): user, then key/value pairs
// that carry the password.
inline std::string ora_login() {
  return bytes({0x00, 0x80, 0, 0, 0x06, 0, 0, 0, 0, 0, 0x03, 'v', 0x02, 0x05}) + "SCOTT" + bytes({0x0d}) +
         "AUTH_PASSWORD" + bytes({0x40}) + "F00DBEEFSECRET";
}
inline std::string ora_function5() { return bytes({0x00, 0x20, 0, 0, 0x06, 0, 0, 0, 0, 0, 0x03, 0x05}) + "abcdef"; }

// TDS language packet (type 15): header, LANGUAGE token, length, status.
inline std::string tds_lang(const std::string &sql) {
  return bytes({0x0f, 0x01, 0, 0x20, 0, 0, 0, 0, 0x21, (int)sql.size() + 1, 0, 0, 0, 0}) + sql;
}
// TDS 5.0 login record (type 2): host, user and password fields of 30 bytes
// with their length bytes.
inline std::string tds_login() {
  std::string s = bytes({0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0});
  auto field = [&s](const std::string &v) {
    std::string f = v;
    f.resize(30, '\0');
    s += f;
    s.push_back((char)v.size());
  };
  field("apphost");
  field("sa");
  field("s3cretPW");
  return s;
}
// TDS 7 login record (type 0x10), which also carries a password.
inline std::string tds7_login() { return bytes({0x10, 0x01, 0x00, 0x30, 0, 0, 0x01, 0, 0x30, 0, 0, 0}) + "XXXXXXXX"; }

inline std::string http_get() { return "GET /index.html HTTP/1.1\r\nHost: shop\r\nAccept: */*\r\n\r\n"; }

// Every sample, for prefix and mutation runs.
inline std::vector<std::string> all() {
  return {pg_query(),      pg_startup(),    mysql_use(), mysql_select(),   mysql_login(),        mysql_ok3(),
          mysql_ok10000(), mysql_eof(),     mysql_err(), mysql_greeting(), mysql_local_infile(), mysql_result_set(),
          ora_connect(),   ora_statement(), ora_login(), ora_function5(),  tds_lang("select 1"), tds_lang("use shop"),
          tds_login(),     tds7_login(),    http_get()};
}

}  // namespace sql_samples
