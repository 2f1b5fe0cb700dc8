// A Range client for the benchmarks (run by hand, not by CTest): streams every device from a
// running tsy-devices and reports how many arrived and how long it took, so that the program's
// stream is measured and not a slow client.
//
//   tsy_devices_range_client [address (127.0.0.1:9047)] [runs (1)]
//
// One line per run: "range: <devices> devices in <seconds> s"; exit status 1 when a run fails.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pellix/tessary/devices.grpc.pb.h"

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:9047";
  int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  auto stub = pellix::tessary::Devices::NewStub(channel);
  for (int i = 0; i < runs; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    auto start = std::chrono::steady_clock::now();
    auto reader = stub->Range(&ctx, pellix::tessary::DevicesRange_Request());
    pellix::tessary::DevicesRange_Response resp;
    long n = 0;
    while (reader->Read(&resp)) ++n;
    grpc::Status st = reader->Finish();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st.ok()) {
      std::fprintf(stderr, "range failed after %ld devices: %s\n", n, st.error_message().c_str());
      return 1;
    }
    std::printf("range: %ld devices in %.3f s\n", n, secs);
    std::fflush(stdout);
  }
  return 0;
}
