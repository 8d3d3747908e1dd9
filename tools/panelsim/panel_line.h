// The panel's end of the line: the master of a pseudo-terminal whose slave the driver opens.
#pragma once

#include <chrono>
#include <string>

namespace panelsim {

class PanelLine {
  public:
    // Opens a pseudo-terminal in raw mode. With a non-empty `linkPath`, also points a symbolic
    // link there at the slave, replacing whatever the path held. Throws on failure.
    PanelLine(const std::string &linkPath, unsigned baud);
    ~PanelLine();
    PanelLine(const PanelLine &) = delete;
    PanelLine &operator=(const PanelLine &) = delete;

    const std::string &slavePath() const { return slavePath_; }

    // Sends bytes towards the driver, paced at the baud rate given (10 bit times a byte) when
    // it is not 0. Returns false if the line failed.
    bool Send(const std::string &bytes);

    // Waits up to `limit` for bytes from the driver and returns what came (empty if none).
    std::string ReceiveSome(std::chrono::milliseconds limit);

    // Bytes sent towards the driver that it has not read yet.
    int PendingTowardsDriver() const;

    // Whether a driver holds the line: it marks the line for exclusive use when it opens it.
    bool DriverAttached() const;

  private:
    int master_ = -1;
    int slave_ = -1; // held open so the line stays up while the driver closes and reopens
    unsigned baud_;
    std::string slavePath_;
    std::string linkPath_;
};

} // namespace panelsim
