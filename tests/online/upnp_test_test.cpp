/*
 * Checks the UPnP port mapping client on three levels: its parsers on literal strings, its SOAP
 * and HTTP calls against a fake gateway on loopback, and a whole MapUdpPort run between two
 * network namespaces. A test scripts the fake gateway's answers first, makes the call, and then
 * reads back the requests the gateway recorded. The assertions therefore cover both the returned
 * result and what was sent, in which order. Scripted codes are used up one per AddPortMapping
 * request, so their order in a list is the order of the client's attempts.
 */
#include "online/upnp_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/loopback_sockets.h"
#include "tests/fixtures/netns_lab.h"

namespace tbx::online::net::upnp {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// A URL without a port gets 80 and one without a path gets "/". Port 65537 would wrap to 1 in a
// uint16_t, and the twenty-digit port does not even fit 64 bits, so both must be refused before
// narrowing. Spaces, tabs and line breaks in the path would split the request line or add a
// header. Host names are refused as well, because the result holds a numeric address.
TEST(UpnpTest, ParseHttpUrlTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true, 0xC0A80101u, 5000, "/rootDesc.xml"},
      {"http://10.0.0.1", true, 0x0A000001u, 80, "/"},
      {"http://10.0.0.1:65535/x", true, 0x0A000001u, 65535, "/x"},
      {"http://10.0.0.1:65537/x", false, 0, 0, ""},
      {"http://10.0.0.1:99999999999999999999/x", false, 0, 0, ""},
      {"http://10.0.0.1/a b", false, 0, 0, ""},
      {"http://10.0.0.1/a\r\nHost: elsewhere", false, 0, 0, ""},
      {"http://10.0.0.1/a\tb", false, 0, 0, ""},
      {"http://10.0.0.1:0/x", false, 0, 0, ""},
      {"http://router.local:80/", false, 0, 0, ""},
      {"http://10.0.0.256/", false, 0, 0, ""},
      {"https://10.0.0.1/", false, 0, 0, ""},
      {"HTTP://10.0.0.1/", false, 0, 0, ""},
      {"http://", false, 0, 0, ""},
      {"http://0.0.0.0/", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    HttpUrl url;
    // Stops at the first wrong verdict, so the fields of a URL that did not parse are not
    // compared. Rows with ok set to false carry fillers that are not checked.
    ASSERT_EQ(ParseHttpUrl(c.text, &url), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(url.address, c.address) << c.text;
      EXPECT_EQ(url.port, c.port) << c.text;
      EXPECT_EQ(url.path, c.path) << c.text;
    }
  }
}

TEST(UpnpTest, XmlElementsAndMappingArguments) {
  size_t at = 0;
  std::string xml = "<a><errorCode> \r\n 718\t \n</errorCode><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>";
  // Spaces, CR and LF are trimmed at both ends but a tab is not: trimming from the right removes
  // the line feed and the space, then stops at the tab.
  EXPECT_EQ(ExtractXmlElement(xml, "errorCode", &at), "718\t");
  // The position handed back is that of the closing tag, not the start of the text or the end of
  // the element.
  EXPECT_EQ(at, xml.find("</errorCode>"));
  EXPECT_EQ(ExtractXmlElement(xml, "NewExternalIPAddress"), "1.2.3.4");
  // Names must match in case and include any prefix. An element that is missing, unclosed or
  // differently named gives an empty string, the same as an empty element would.
  EXPECT_EQ(ExtractXmlElement(xml, "errorcode"), "");
  EXPECT_EQ(ExtractXmlElement("<x>open", "x"), "");
  EXPECT_EQ(ExtractXmlElement("<u:x>1</u:x>", "x"), "");
  EXPECT_EQ(BuildAddPortMappingArgs(7102, 7101, 0xC0A80114u, 60),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>7102</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>7101</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Tumbo Racers</NewPortMappingDescription>"
            "<NewLeaseDuration>60</NewLeaseDuration>");
}

TEST(UpnpIntegrationTest, SoapCallsOnLoopbackGiveTheRoutersCodes) {
  test::FakeGateway gw(kLoopback, false);
  // One entry per AddPortMapping request: 0 accepts, 718 is a fault with that code, and -1 is a
  // fault that carries no errorCode.
  gw.ScriptAddPortMapping({0, 718, -1});
  Gateway g{kLoopback, gw.http_port(), "/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1"};
  std::string response;
  EXPECT_EQ(SendSoapAction(g, "AddPortMapping", "<A>1</A>", &response), 0);
  EXPECT_EQ(SendSoapAction(g, "AddPortMapping", "", &response), 718);
  EXPECT_EQ(SendSoapAction(g, "AddPortMapping", "", &response), 500) << "a fault without errorCode";
  // Other actions do not draw on the script, which the three requests above have used up.
  EXPECT_EQ(SendSoapAction(g, "GetExternalIPAddress", "", &response), 0);
  EXPECT_EQ(ExtractXmlElement(response, "NewExternalIPAddress"), "203.0.113.77");
  auto calls = gw.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, "/ctl/IPConn");
  // The header value includes the double quotes and joins service type and action with "#".
  EXPECT_EQ(calls[0].soap_action_header, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  // The whole envelope is compared byte for byte; the argument text lands unchanged between the
  // action's tags.
  EXPECT_EQ(calls[0].body,
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><A>1</A></u:AddPortMapping>"
            "</s:Body></s:Envelope>\r\n");

  // Faults whose code is 0, missing, negative or not a number are failures all the same.
  gw.ScriptAddPortMappingFaultTexts({"0", "", "-1", "x", "725 "});
  // The texts are consumed in order. Passing on a code of 0 would read as success, so the first
  // four become 500, while "725 " is trimmed and counts as 725.
  for (int expect : {500, 500, 500, 500, 725}) EXPECT_EQ(SendSoapAction(g, "AddPortMapping", "", &response), expect);

  // With no listener there is no HTTP answer at all, which gives -1, distinct from 0 for success
  // and from the positive error codes.
  Gateway nobody{kLoopback, test::UnusedLoopbackTcpPort(), "/", "x"};
  EXPECT_EQ(SendSoapAction(nobody, "AddPortMapping", "", &response), -1);
  std::string body = "unchanged";
  // The result is the HTTP status and the previous content of body is replaced. A 404 below is
  // also returned as a status, not as a transport failure.
  EXPECT_EQ(HttpRequestOverTcp(kLoopback, gw.http_port(), "GET /desc.xml HTTP/1.1\r\n\r\n", &body), 200);
  EXPECT_NE(body.find("<serviceList>"), std::string::npos);
  EXPECT_EQ(body.find("HTTP/1.1"), std::string::npos) << "the body starts after the headers";
  EXPECT_EQ(HttpRequestOverTcp(kLoopback, gw.http_port(), "GET /other HTTP/1.1\r\n\r\n", &body), 404);
}

// A client namespace whose default route leads to a gateway namespace.
class UpnpLab {
 public:
  static constexpr uint32_t kGatewayAddress = 0x0AD50901u;  // 10.213.9.1

  // The chain stops at the first step that fails. The default route comes last because its next
  // hop is reachable only once the link has given the client an address in that subnet.
  bool Make(const char* client_cidr = "10.213.9.2/24", const char* gateway_cidr = "10.213.9.1/24",
            const char* via = "10.213.9.1") {
    client = lab.Add("cl");
    gateway = lab.Add("gw");
    return !client.empty() && !gateway.empty() && lab.Link(client, "vc", client_cidr, gateway, "vg", gateway_cidr) &&
           test::NetnsLab::Ip({"-n", client, "route", "add", "default", "via", via});
  }
  // A socket belongs to the network namespace it is created in, so the gateway has to be
  // constructed inside RunIn. The test can then script and query the object from its own
  // namespace.
  std::unique_ptr<test::FakeGateway> StartGateway(uint32_t address = kGatewayAddress) {
    return test::NetnsLab::RunIn(gateway, [&] { return std::make_unique<test::FakeGateway>(address, true); });
  }
  // Runs in the client namespace so that the default route and local address found are the
  // client's, not the host's.
  Status Map(uint16_t port) {
    return test::NetnsLab::RunIn(client, [&] { return MapUdpPort(port); });
  }
  test::NetnsLab lab;
  // Filled by Make, which must succeed before StartGateway or Map is used; an empty name means the
  // namespace could not be created.
  std::string client, gateway;
};

// Collects one element from each AddPortMapping body in request order and skips other actions.
// Despite the name it serves for the client address and the lease time too.
std::vector<std::string> Ports(const std::vector<test::FakeGateway::Call>& calls, const std::string& element) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.action == "AddPortMapping") out.push_back(ExtractXmlElement(c.body, element));
  }
  return out;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper. The do-while makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_NAMESPACES()                    \
  do {                                               \
    std::string why = test::NetnsLab::Unavailable(); \
    if (!why.empty()) GTEST_SKIP() << why;           \
  } while (0)

TEST(UpnpNetnsTest, MapsRetriesReadsTheExternalAddressAndDeletesTheMapping) {
  SKIP_WITHOUT_NAMESPACES();
  UpnpLab lab;
  ASSERT_TRUE(lab.Make());
  {
    auto gw = lab.StartGateway();
    // 718 and 727 both move on to the next external port, so the attempts are 7101, 7102 and 7103.
    // With the address query and the deletion that makes five calls.
    gw->ScriptAddPortMapping({718, 727, 0});
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Mapped);
    EXPECT_EQ(s.message, "the router accepts port mappings");
    EXPECT_EQ(s.external_port, 7103);
    // 0xCB00714D is 203.0.113.77.
    EXPECT_EQ(s.external_address, 0xCB00714Du);
    EXPECT_EQ(gw->searches(), 3);
    auto calls = gw->Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(Ports(calls, "NewExternalPort"), (std::vector<std::string>{"7101", "7102", "7103"}));
    EXPECT_EQ(Ports(calls, "NewInternalClient"), (std::vector<std::string>(3, "10.213.9.2")));
    EXPECT_EQ(Ports(calls, "NewLeaseDuration"), (std::vector<std::string>(3, "60")));
    EXPECT_EQ(calls[3].action, "GetExternalIPAddress");
    EXPECT_EQ(calls[4].action, "DeletePortMapping");
    // The deletion must name the port that was finally mapped, not the one first asked for.
    EXPECT_EQ(ExtractXmlElement(calls[4].body, "NewExternalPort"), "7103");
  }
  {
    auto gw = lab.StartGateway();
    // 725 repeats the same port with lease 0, and a later 718 changes the port but keeps that
    // lease: 7101 with 60, 7101 with 0, 7102 with 0.
    gw->ScriptAddPortMapping({725, 718, 0});
    gw->SetExternalAddress("");
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Mapped);
    EXPECT_EQ(s.external_port, 7102);
    EXPECT_EQ(s.external_address, 0u) << "a failed GetExternalIPAddress leaves it at 0";
    auto calls = gw->Calls();
    EXPECT_EQ(Ports(calls, "NewExternalPort"), (std::vector<std::string>{"7101", "7101", "7102"}));
    EXPECT_EQ(Ports(calls, "NewLeaseDuration"), (std::vector<std::string>{"60", "0", "0"}));
  }
  struct Failure {
    std::deque<int> codes;
    std::string message;
  } failures[] = {
      {{718, 727, 718, 718, 727}, "the router's ports are taken by other mappings"},
      {{-1}, "the router refused the mapping (error 500)"},
      {{718, 606}, "the router refused the mapping (error 606)"},
      {{725, 725}, "the router refused the mapping (error 725)"},
  };
  for (const auto& f : failures) {
    // A new gateway for each case keeps scripts and recorded calls apart; the previous one is
    // destroyed before this one takes the same address.
    auto gw = lab.StartGateway();
    gw->ScriptAddPortMapping(f.codes);
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Failed);
    EXPECT_EQ(s.message, f.message);
    EXPECT_EQ(s.external_port, 0);
    for (const auto& c : gw->Calls()) EXPECT_NE(c.action, "DeletePortMapping") << "nothing was mapped";
  }
}

TEST(UpnpNetnsTest, OnlyTheAnsweringRoutersOwnLocationAndAWanServiceAreUsed) {
  SKIP_WITHOUT_NAMESPACES();
  UpnpLab lab;
  ASSERT_TRUE(lab.Make());
  {
    auto gw = lab.StartGateway();
    const std::string port = std::to_string(gw->http_port());
    // The first four answers must be passed over: another address, a host name, https, and no
    // LOCATION at all. The fifth shows that the header name is matched without regard to case
    // while the path keeps its capitals.
    gw->SetSsdpAnswers({
        gw->SsdpAnswer("LOCATION", "http://10.213.9.99:" + port + "/desc.xml"),  // not the sender
        gw->SsdpAnswer("LOCATION", "http://router.local:" + port + "/desc.xml"),
        gw->SsdpAnswer("LOCATION", "https://10.213.9.1:" + port + "/desc.xml"),
        "HTTP/1.1 200 OK\r\nST: x\r\n\r\n",
        gw->SsdpAnswer("LoCaTiOn", "http://10.213.9.1:" + port + "/Root/Desc.XML"),
    });
    // PPP listed first wins; its relative control URL gets a leading slash.
    gw->SetDescription(test::FakeGateway::Description({{"urn:schemas-upnp-org:service:WANPPPConnection:1", "ctl/PPP"},
                                                       {"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IP"}}),
                       "/Root/Desc.XML");
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Mapped) << s.message;
    auto calls = gw->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].path, "/ctl/PPP");
    EXPECT_EQ(calls[0].soap_action_header, "\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping\"");
  }
  {
    auto gw = lab.StartGateway();
    // An absolute control URL is accepted only on the gateway's own address, and just its path is
    // used in the request. The second entry also shows that version 2 of the service type is
    // accepted.
    gw->SetDescription(test::FakeGateway::Description(
        {{"urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.213.9.7:5000/elsewhere"},
         {"urn:schemas-upnp-org:service:WANIPConnection:2",
          "http://10.213.9.1:" + std::to_string(gw->http_port()) + "/ctl/IP2"}}));
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Mapped) << s.message;
    auto calls = gw->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].path, "/ctl/IP2") << "the control URL on another address is passed over";
  }
  {
    // A control path that would break the request line is passed over; a fault coded 0 is a refusal.
    auto gw = lab.StartGateway();
    gw->SetDescription(test::FakeGateway::Description({{"urn:schemas-upnp-org:service:WANIPConnection:1", "ctl/a b"},
                                                       {"urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/ok"}}));
    gw->ScriptAddPortMappingFaultTexts({"0"});
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Failed);
    EXPECT_EQ(s.message, "the router refused the mapping (error 500)");
    auto calls = gw->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].path, "/ctl/ok");
  }
  {
    auto gw = lab.StartGateway();
    gw->SetDescription(test::FakeGateway::Description({{"urn:schemas-upnp-org:service:WANCommonIFC:1", "/c"}}));
    // A router that offers neither a WANIPConnection nor a WANPPPConnection is reported just like
    // one that stays silent.
    EXPECT_EQ(lab.Map(7101).message, "no UPnP router answered");
    gw->SetSsdpAnswers({});
    EXPECT_EQ(lab.Map(7101).message, "no UPnP router answered");
  }
}

TEST(UpnpNetnsTest, ThePcMustSitBehindAHomeRouter) {
  SKIP_WITHOUT_NAMESPACES();
  {
    UpnpLab lab;
    // Documentation addresses, inside the test's namespaces only.
    ASSERT_TRUE(lab.Make("198.51.100.2/24", "198.51.100.1/24", "198.51.100.1"));
    auto gw = lab.StartGateway(0xC6336401u);
    Status s = lab.Map(7101);
    EXPECT_EQ(s.result, MappingResult::Failed);
    EXPECT_EQ(s.message, "this PC is not behind a home router");
    EXPECT_EQ(gw->searches(), 0) << "nothing is sent";
  }
  {
    // This namespace gets no link and no route, so the attempt ends before there is a router to
    // search for.
    test::NetnsLab lab;
    std::string alone = lab.Add("alone");
    ASSERT_FALSE(alone.empty());
    Status s = test::NetnsLab::RunIn(alone, [] { return MapUdpPort(7101); });
    EXPECT_EQ(s.message, "no network route");
    EXPECT_EQ(s.result, MappingResult::Failed);
  }
}

}  // namespace
}  // namespace tbx::online::net::upnp
