// The transport that joins the ranks of a training run across processes.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings.h"
#include "quorvel/distributed/tcp_collective.h"

namespace py = pybind11;

namespace quorvel::python {

// Registers _TcpCollective with a std::shared_ptr holder, so each factory below turns the
// library's std::unique_ptr into a shared_ptr before returning it to Python.
void RegisterCollective(py::module_& m) {
  // Blocking calls (accept_peers, join and the connect factory) run without the interpreter lock,
  // so another Python thread can still take the lock and call cancel while a rank waits on the
  // network.
  py::class_<TcpCollective, std::shared_ptr<TcpCollective>>(
      m, "_TcpCollective",
      "One rank's connections for training across processes: rank 0 listens, the others connect.")
      .def_static(
          "listen",
          [](const std::string& host, int32_t world_size, const std::string& secret, double timeout) {
            // Listen is given port 0 and runs with the lock held; the port it ends up on is read
            // back through the port property so the other ranks can be told where to connect.
            return std::shared_ptr<TcpCollective>(TcpCollective::Listen(host, 0, world_size, secret, timeout));
          },
          py::arg("host"), py::arg("world_size"), py::arg("secret"), py::arg("timeout"),
          "Rank 0: listens on host at a free port (see port).")
      .def("accept_peers", &TcpCollective::AcceptPeers, py::call_guard<py::gil_scoped_release>(),
           "Rank 0: waits for every other rank to join.")
      .def_static(
          "connect",
          [](const std::string& host, int32_t port, int32_t rank, int32_t world_size,
             const std::string& secret, double timeout) {
            // Declared outside the inner block so the result outlives the lock release.
            std::unique_ptr<TcpCollective> joined;
            {
              // The lock is released only for the connect attempt, which may wait up to timeout
              // for rank 0.
              py::gil_scoped_release release;
              joined = TcpCollective::Connect(host, port, rank, world_size, secret, timeout);
            }
            // The holder is built after the release scope has ended, so the lock is held again by
            // the time pybind11 casts the result to a Python object.
            return std::shared_ptr<TcpCollective>(std::move(joined));
          },
          py::arg("host"), py::arg("port"), py::arg("rank"), py::arg("world_size"), py::arg("secret"),
          py::arg("timeout"), "Ranks above 0: joins rank 0.")
      .def_static(
          "unjoined",
          [](int32_t rank, int32_t world_size, const std::string& secret, double timeout) {
            // Unjoined creates the rank without connecting; join connects it later with the lock
            // released, and until then cancel can stop it.
            return std::shared_ptr<TcpCollective>(TcpCollective::Unjoined(rank, world_size, secret, timeout));
          },
          py::arg("rank"), py::arg("world_size"), py::arg("secret"), py::arg("timeout"),
          "Ranks above 0: a rank that joins later (join), and can be cancelled before it has.")
      .def("join", &TcpCollective::Join, py::arg("host"), py::arg("port"),
           py::call_guard<py::gil_scoped_release>(), "Connects an unjoined rank to rank 0.")
      .def_property_readonly("port", &TcpCollective::Port)
      .def_property_readonly("rank", &TcpCollective::Rank)
      .def_property_readonly("world_size", &TcpCollective::WorldSize)
      .def_property_readonly("bytes_sent", &TcpCollective::BytesSent)
      .def_property_readonly("bytes_received", &TcpCollective::BytesReceived)
      .def_property_readonly("calls", &TcpCollective::Calls)
      .def_property_readonly("call_seconds", &TcpCollective::CallSeconds,
                             "Wall seconds spent in collective calls: transfers and waits for slower ranks.")
      .def("close", &TcpCollective::Close, "Closes every connection; peers fail at their next call.")
      .def("cancel", &TcpCollective::Cancel,
           "From any thread: ends this rank's pending and next calls, and its peers', at once.");
}

}  // namespace quorvel::python
